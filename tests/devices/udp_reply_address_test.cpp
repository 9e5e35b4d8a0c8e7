// sandbox: --net
// A server socket replies to the sender of the last datagram while another
// thread receives: the reply address must not change under a reply on its way
// out. This binary defines sendto(2), which the library's calls reach: for
// the server's descriptor it holds each reply a moment and checks that the
// address it was handed still reads the same afterwards, while two senders
// keep the receiving thread busy.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tarvex/udp_socket.h"

namespace {

std::atomic<int> g_watchedFd{-1};
std::atomic<int> g_replies{0};
std::atomic<int> g_changedUnderReply{0};

// A plain socket on its own loopback address.
struct Sender {
    int fd = -1;
    explicit Sender(const char* address)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Sender() { ::close(fd); }
    void sendTo(int port) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen)
{
    using Real = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendto"));
    if (fd == g_watchedFd.load() && to && tolen == sizeof(sockaddr_in)) {
        sockaddr_in before;
        std::memcpy(&before, to, sizeof before);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::memcmp(&before, to, sizeof before) != 0)
            ++g_changedUnderReply;
        ++g_replies;
        return real(fd, buf, len, flags, reinterpret_cast<const sockaddr*>(&before), tolen);
    }
    return real(fd, buf, len, flags, to, tolen);
}

TEST(ServerUdpReplies, ReceiveNeverChangesTheAddressOfAReplyOnItsWay)
{
    ServerUdp server(0);
    ASSERT_EQ(server.open(SOCK_DGRAM, IPPROTO_UDP), 0);
    ASSERT_EQ(server.setRecvTimeout(500), 0);
    const int port = server.port();
    Sender a("127.0.0.1"), b("127.0.0.2");

    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::thread receiver([&] {
        char buf[16];
        while (!stop)
            if (server.recv(buf, sizeof buf) > 0)
                ++received;
    });
    // The first datagram gives the server someone to reply to.
    a.sendTo(port);
    while (received == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    g_watchedFd = server.fd();
    std::thread replier([&] {
        for (int i = 0; i < 40; ++i) {
            server.send("r", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 0; i < 200; ++i) {
        (i % 2 ? b : a).sendTo(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    replier.join();
    g_watchedFd = -1;
    stop = true;
    receiver.join();

    EXPECT_EQ(g_replies.load(), 40);
    EXPECT_GT(received.load(), 10);
    EXPECT_EQ(g_changedUnderReply.load(), 0) << "a receive rewrote the reply address while a reply was being sent";
    EXPECT_EQ(server.close(), 0);
}
