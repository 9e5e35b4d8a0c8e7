// sandbox: --net
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tarvex/udp_socket.h"

namespace {

using testsupport::LogCapture;
using tarvex::level;

constexpr int kDgram = SOCK_DGRAM;

// A plain socket on loopback playing a peer that is not one of ours.
struct RawPeer {
    int fd;
    sockaddr_in addr{};
    // Binding to port 0 lets the kernel choose a port; getsockname then writes the chosen port
    // back into addr.
    RawPeer()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // With a one-second receive time-out, recv() returns an empty string instead of blocking
        // when nothing arrives.
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawPeer() { ::close(fd); }
    int port() const { return ntohs(addr.sin_port); }
    void sendTo(int port, const std::string& text) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // An empty result can mean a time-out, an error or an empty datagram; callers cannot tell
    // these apart.
    std::string recv(int flags = 0) const
    {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, flags);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

int localPort(Socket& s)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

std::string recvText(Socket& s)
{
    char buf[256];
    int n = s.recv(buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(UdpSockets, ServerRepliesToTheLastSenderOnASystemChosenPort)
{
    ServerUdp server(0);
    // port() reads 0 until open binds the socket; after that it reports the port the kernel chose.
    EXPECT_EQ(server.port(), 0);
    ASSERT_EQ(server.open(kDgram, IPPROTO_UDP), 0);
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(server.setRecvTimeout(1000), 0);
    EXPECT_EQ(fcntl(server.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    {
        LogCapture log;
        // Before any datagram has arrived the server has no one to reply to, so send fails and
        // logs the unset address family.
        EXPECT_EQ(server.send("x", 1), -1);
        EXPECT_TRUE(log.contains(level::warn, "sendTo: address family not set"));
    }

    ClientUdp client("127.0.0.1", server.port());
    ASSERT_EQ(client.open(kDgram, 0), 0);
    ASSERT_EQ(client.setRecvTimeout(1000), 0);
    EXPECT_EQ(client.serverAddr(), "127.0.0.1");
    EXPECT_EQ(ntohs(client.sockaddr().sin_port), server.port());

    ASSERT_EQ(client.send("ping", 4), 4);
    EXPECT_EQ(recvText(server), "ping");
    ASSERT_EQ(server.send("pong", 4), 4);
    EXPECT_EQ(recvText(client), "pong");

    // A second sender takes over the replies.
    RawPeer other;
    // The server replies to whoever sent last: after this datagram, replies go to the raw peer and
    // not to the client.
    other.sendTo(server.port(), "hi");
    EXPECT_EQ(recvText(server), "hi");
    ASSERT_EQ(server.send("to-other", 8), 8);
    EXPECT_EQ(other.recv(), "to-other");

    EXPECT_EQ(server.close(), 0);
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(server.isOpen());
    EXPECT_EQ(server.send("x", 1), -1);
}

TEST(UdpSockets, ForeignSenderCannotTakeOverAClientSocket)
{
    RawPeer realServer;
    ClientUdp client("127.0.0.1", realServer.port());
    ASSERT_EQ(client.open(kDgram, 0), 0);
    ASSERT_EQ(client.setRecvTimeout(1000), 0);
    ASSERT_EQ(client.send("hello", 5), 5);
    EXPECT_EQ(realServer.recv(), "hello");

    RawPeer intruder;
    // The capture starts before any stranger datagram is sent, so every line logged about the
    // strangers is counted.
    LogCapture log;
    // Asked before any receive: the socket's own lock waits for one.
    const int client_port = localPort(client);
    // Dropped, not handed on, and the receive waits on for the server: a
    // stranger's datagram does not pass for the server's silence.
    for (int i = 0; i < 5; ++i)
        intruder.sendTo(client_port, "evil");
    // The receive below must pass over the five earlier datagrams and this late stranger, and
    // return only the server's answer sent 300 ms later.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        intruder.sendTo(client_port, "evil");
        realServer.sendTo(client_port, "answer");
    });
    EXPECT_EQ(recvText(client), "answer");
    late.join();

    std::size_t lines = 0;
    for (const auto& text : log.texts())
        lines += text.find("not the server") != std::string::npos;
    EXPECT_EQ(lines, 1u) << "one line a second, not one per datagram";

    // Strangers alone: the receive ends on its own time-out, not at the
    // first of them.
    const auto start = std::chrono::steady_clock::now();
    // Fifteen datagrams spaced 20 ms apart arrive well inside the one-second time-out; the receive
    // must drop each one and wait on, so it ends only after about a second.
    std::thread junk([&] {
        for (int i = 0; i < 15; ++i) {
            intruder.sendTo(client_port, "junk");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buf[64];
    EXPECT_EQ(client.recv(buf, sizeof buf), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    junk.join();
    // Empties whatever is still queued; the loop stops at the first receive that returns nothing.
    while (client.recv(buf, sizeof buf) > 0) {
    }

    // The client still talks to its server, and the intruder hears nothing.
    ASSERT_EQ(client.send("again", 5), 5);
    EXPECT_EQ(realServer.recv(), "again");
    // MSG_DONTWAIT makes the check end at once instead of waiting out the peer's one-second
    // time-out.
    EXPECT_EQ(intruder.recv(MSG_DONTWAIT), "");
    // The client's target address still points at the real server after all the stranger traffic.
    EXPECT_EQ(ntohs(client.sockaddr().sin_port), realServer.port());

    realServer.sendTo(localPort(client), "reply");
    EXPECT_EQ(recvText(client), "reply");
}

TEST(UdpSockets, UnresolvableHostLeavesTheClientClosedForTheNextAttempt)
{
    LogCapture log;
    ClientUdp bad("no-such-host.invalid", 10000);
    EXPECT_EQ(bad.open(kDgram, 0), -1);
    EXPECT_FALSE(bad.isOpen());
    EXPECT_TRUE(log.contains(level::err, "getaddrinfo: no-such-host.invalid("));
    // After a failed lookup the stored address is zeroed, so sin_family reads 0.
    EXPECT_EQ(bad.sockaddr().sin_family, 0);

    // A name that resolves opens normally.
    RawPeer server;
    ClientUdp good("localhost", server.port());
    ASSERT_EQ(good.open(kDgram, 0), 0);
    ASSERT_EQ(good.send("ok", 2), 2);
    EXPECT_EQ(server.recv(), "ok");
    EXPECT_EQ(good.close(), 0);
    // close clears the stored address too; a second close then finds nothing to close and still
    // returns 0.
    EXPECT_EQ(good.sockaddr().sin_family, 0);
    EXPECT_EQ(good.close(), 0);  // nothing left to close
}

TEST(UdpSockets, TimeoutsAreSplitIntoSecondsAndMicroseconds)
{
    ServerUdp server(0);
    ASSERT_EQ(server.open(kDgram, 0), 0);
    // 1500 ms is split into 1 s plus 500000 µs, and 2000 ms into 2 s plus 0 µs, as the getsockopt
    // checks below read back.
    ASSERT_EQ(server.setRecvTimeout(1500), 0);
    ASSERT_EQ(server.setSendTimeout(2000), 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(server.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    ASSERT_EQ(getsockopt(server.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 0);

    ASSERT_EQ(server.setRecvTimeout(100), 0);
    LogCapture log;
    char buf[8];
    // With nobody sending, the receive waits out the 100 ms time-out, returns -1 and logs the
    // time-out.
    EXPECT_EQ(server.recv(buf, sizeof buf), -1);
    EXPECT_TRUE(log.contains(level::err, "' - timeout"));

    server.close();
    // Once the socket is closed, setsockopt fails on the closed descriptor and logs that failure.
    EXPECT_EQ(server.setRecvTimeout(1000), -1);
    EXPECT_TRUE(log.contains(level::err, "setsockopt(SO_RCVTIMEO): "));
}

TEST(UdpSockets, PortInUseFailsTheBindAndAllowsALaterOpen)
{
    RawPeer holder;
    // The server asks for the port that holder already has bound, so the bind inside open fails.
    ServerUdp server(holder.port());
    LogCapture log;
    EXPECT_EQ(server.open(kDgram, 0), -1);
    EXPECT_FALSE(server.isOpen());
    EXPECT_EQ(server.port(), 0);
    EXPECT_TRUE(log.contains(level::err, "bind: "));

    const int port = holder.port();
    holder.~RawPeer();
    // Destroying holder in place frees its port, and building a new RawPeer there keeps holder a
    // live object for its destructor at the end of the test.
    new (&holder) RawPeer();  // a fresh peer on another port; `port` is free now
    EXPECT_EQ(server.open(kDgram, 0), 0);
    // port() read 0 after the failed open, yet the later open still binds the port first
    // requested.
    EXPECT_EQ(server.port(), port);
}

TEST(UdpSockets, ClosedSocketsFailAtOnce)
{
    ServerUdp server(0);
    ClientUdp client("127.0.0.1", 9);
    LogCapture log;
    char buf[8];
    sockaddr_in any{};
    EXPECT_EQ(server.recvFrom(buf, sizeof buf, any), -1);
    EXPECT_TRUE(log.contains(level::warn, "recvFrom called on closed socket"));
    any.sin_family = AF_INET;
    EXPECT_EQ(server.sendTo(buf, 1, any), -1);
    EXPECT_TRUE(log.contains(level::warn, "sendTo called on closed socket"));
    // This client never opened, so it has no resolved address and its receive fails at once.
    EXPECT_EQ(client.recv(buf, sizeof buf), -1);  // never resolved
    // shutdown and close on a socket that never opened both return 0.
    EXPECT_EQ(server.shutdown(), 0);
    EXPECT_EQ(server.close(), 0);
}

TEST(UdpSockets, CloseWaitsForABlockedReceiveAndEndsIt)
{
    ServerUdp server(0);
    ASSERT_EQ(server.open(kDgram, 0), 0);
    ASSERT_EQ(server.setRecvTimeout(300), 0);
    // result starts at 1, so a receiver that never stores a value fails the later check.
    int result = 1;
    std::thread receiver([&] {
        char buf[8];
        result = server.recv(buf, sizeof buf);
    });
    // The 50 ms pause is meant to leave the receiver blocked inside recv when close runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.close(), 0);
    receiver.join();
    // Below 1 accepts either 0 or -1, the two ways the interrupted receive can end.
    EXPECT_LT(result, 1);
    EXPECT_FALSE(server.isOpen());
}

TEST(UdpSockets, DescriptorZeroIsAnOpenSocket)
{
    const int saved = ::dup(0);
    ::close(0);
    {
        ServerUdp server(0);
        ASSERT_EQ(server.open(kDgram, 0), 0);
        // With standard input closed, socket() takes descriptor 0, and the server must treat it as
        // open.
        EXPECT_EQ(server.fd(), 0);
        EXPECT_TRUE(server.isOpen());
        ClientUdp client("127.0.0.1", server.port());
        ASSERT_EQ(client.open(kDgram, 0), 0);
        ASSERT_EQ(client.send("z", 1), 1);
        ASSERT_EQ(server.setRecvTimeout(1000), 0);
        EXPECT_EQ(recvText(server), "z");
        EXPECT_EQ(server.close(), 0);
        EXPECT_EQ(fcntl(0, F_GETFD), -1);
    }
    ::dup2(saved, 0);
    ::close(saved);
}

}  // namespace
