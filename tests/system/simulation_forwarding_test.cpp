// sandbox: --net
// The simulation's host forwarding (scripts/simulation/forwarding.py, run on
// its own by tests/peers/host_forwards.py) between host clients of this test
// and small servers of its own in the board's place, both on this network's
// loopback: an end of sending travels as such while the other direction goes
// on, each TCP port keeps its own share of connections, and a connection
// idle both ways ends while one in use in either direction stays.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "peer_process.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

// What the README promises each forwarded TCP port.
constexpr int kConnectionsPerPort = 64;
// A hang guard only: on loopback each step takes milliseconds.
constexpr auto kStepLimit = 30s;

class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket& operator=(Socket&& other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

bool readable(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// A server of the board's on 127.0.0.1: a free port, and the connections
// the forwarder makes to it.
class BoardServer {
public:
    BoardServer() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(m_socket.fd(), 256) != 0
            || ::getsockname(m_socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback listener";
        m_port = ntohs(address.sin_port);
    }
    int port() const { return m_port; }
    // The next connection, or an invalid socket once `timeout` passed.
    Socket accept(std::chrono::milliseconds timeout = kStepLimit)
    {
        if (!readable(m_socket.fd(), timeout))
            return Socket();
        return Socket(::accept4(m_socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // True when a connection waits to be taken.
    bool waiting() { return readable(m_socket.fd(), 0ms); }

private:
    Socket m_socket;
    int m_port = 0;
};

Socket connectTo(int port)
{
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        sock.close();
    return sock;
}

// Sends `data` whole (the reader keeps up); false on an error.
bool sendAll(int fd, const std::string& data)
{
    for (size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

struct Received {
    std::string data;
    bool ended = false;  // the end of the peer's sending came (and no error)
};

// Reads until the peer's sending ends, an error, or `timeout`.
Received readToEnd(int fd, std::chrono::milliseconds timeout = kStepLimit)
{
    Received got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms || !readable(fd, left))
            return got;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            return got;
        if (n == 0) {
            got.ended = true;
            return got;
        }
        got.data.append(buffer, static_cast<size_t>(n));
    }
}

// `sender` sends `data` and closes, while `reader` reads to its end: what
// it got.
Received sendCloseAndRead(Socket& sender, const std::string& data, int reader)
{
    size_t sent = 0;
    Received got;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (!got.ended && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> fds{{reader, POLLIN, 0}};
        if (sender.fd() >= 0)
            fds.push_back({sender.fd(), POLLOUT, 0});
        if (::poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        if (fds.size() > 1 && fds[1].revents) {
            const ssize_t n = ::send(sender.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN)
                sender.close();  // the forwarder closed its side: the rest is lost
            if (sent == data.size())
                sender.close();
        }
        if (fds[0].revents) {
            const ssize_t n = ::recv(reader, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0)
                got.ended = true;
            else if (n > 0)
                got.data.append(buffer, static_cast<size_t>(n));
            else if (errno != EAGAIN)
                break;
        }
    }
    return got;
}

// `size` bytes that tell a lost or reordered stretch.
std::string numbered(size_t size)
{
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i) + " ";
    text.resize(size);
    return text;
}

// forwarding.py on its own, each "NAME" forwarded to `targets[NAME]`.
class Forwarder {
public:
    Forwarder(const std::map<std::string, int>& targets, const std::vector<std::string>& options = {})
        : m_process(command(targets, options))
    {
        const auto line = m_process.waitFor("ports ", testsupport::kPeerReadyLimit);
        if (!line) {
            ADD_FAILURE() << "the forwarder printed no ports";
            return;
        }
        std::istringstream words(line->substr(6));
        for (std::string word; words >> word;)
            m_ports[word.substr(0, word.find('='))] = std::stoi(word.substr(word.find('=') + 1));
    }
    int port(const std::string& name) const { return m_ports.at(name); }
    // The forwarder's open descriptors.
    int descriptors() const
    {
        int count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(m_process.pid()) + "/fd"))
            ++count;
        return count;
    }

private:
    static std::vector<std::string> command(const std::map<std::string, int>& targets,
                                            const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{"/usr/bin/python3", TARVEX_TEST_SOURCE_DIR "/peers/host_forwards.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const auto& [name, port] : targets)
            argv.push_back(name + "=tcp:" + std::to_string(port));
        return argv;
    }

    testsupport::PeerProcess m_process;
    std::map<std::string, int> m_ports;
};

// A host client's connection through the forwarder and the board's side of
// it.
struct Pair {
    Socket host;
    Socket board;
};

Pair connectThrough(const Forwarder& forwarder, BoardServer& server, const std::string& name)
{
    Pair pair{connectTo(forwarder.port(name)), Socket()};
    if (pair.host.fd() >= 0)
        pair.board = server.accept();
    return pair;
}

// One byte from `from` reaches `to`.
bool byteReaches(int from, int to)
{
    char byte = 'x';
    return ::send(from, &byte, 1, MSG_NOSIGNAL) == 1 && readable(to, kStepLimit) && ::recv(to, &byte, 1, 0) == 1;
}

}  // namespace

// A client that ends its sending still gets the whole answer (an HTTP
// request sent with `nc -N` or socat, a scripted client), and a server that
// ends its sending still gets what the client says after: each end travels
// as an end, after what was sent before it and past the forwarder's buffer
// of a direction, and once both directions ended the forwarder holds
// nothing of the connection.
TEST(SimulationForwarding, AnEndOfSendingTravelsAndTheOtherDirectionGoesOn)
{
    BoardServer server;
    Forwarder forwarder({{"page", server.port()}});
    const int descriptors = forwarder.descriptors();
    struct Case {
        const char* what;
        bool hostEndsFirst;
        std::string first;  // sent by the side that ends first
        std::string after;  // sent by the other side after that end
    };
    const Case cases[] = {
        {"a request, then the page", true, "GET /scripts/simulation/viewer.html HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\n\r\n<html></html>"},
        {"a request, then an answer beyond the forwarder's buffer", true, "GET /big HTTP/1.0\r\n\r\n",
         numbered(1 << 20)},
        {"a server's greeting, then the client's words", false, "hello\n", "words after the greeting\n"},
        {"a server's greeting, then an upload beyond the forwarder's buffer", false, "send it\n", numbered(1 << 20)},
        {"nothing, then an answer", true, "", "an answer to nothing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair = connectThrough(forwarder, server, "page");
        ASSERT_GE(pair.board.fd(), 0);
        Socket& first = c.hostEndsFirst ? pair.host : pair.board;
        Socket& second = c.hostEndsFirst ? pair.board : pair.host;
        ASSERT_TRUE(sendAll(first.fd(), c.first));
        ASSERT_EQ(::shutdown(first.fd(), SHUT_WR), 0);
        const Received request = readToEnd(second.fd());
        EXPECT_EQ(request.data, c.first);
        EXPECT_TRUE(request.ended) << "the end of sending did not come";
        const Received answer = sendCloseAndRead(second, c.after, first.fd());
        EXPECT_EQ(answer.data.size(), c.after.size());
        EXPECT_TRUE(answer.data == c.after) << answer.data.substr(0, 200);
        EXPECT_TRUE(answer.ended) << "the end of the answer did not come";
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return forwarder.descriptors() == descriptors; }, kStepLimit))
        << forwarder.descriptors() << " descriptors, " << descriptors << " before the connections";
}

// A client holding its cap of connections on two ports (page and TURN)
// leaves the third (the relay) its own: a new viewer still reaches it. A
// further connection to a full port waits until one of that port's ends.
TEST(SimulationForwarding, ConnectionsHeldOnSomePortsLeaveTheOthersTheirShare)
{
    std::map<std::string, BoardServer> servers;
    for (const char* name : {"page", "relay", "turn"})
        servers[name];
    Forwarder forwarder(
        {{"page", servers["page"].port()}, {"relay", servers["relay"].port()}, {"turn", servers["turn"].port()}});
    std::map<std::string, std::vector<Pair>> held;
    for (const char* name : {"page", "turn"}) {
        for (int i = 0; i < kConnectionsPerPort; ++i) {
            held[name].push_back(connectThrough(forwarder, servers[name], name));
            ASSERT_GE(held[name].back().board.fd(), 0) << name << " connection " << i << " not forwarded";
        }
    }
    Socket waiting = connectTo(forwarder.port("page"));
    ASSERT_GE(waiting.fd(), 0);

    Pair viewer = connectThrough(forwarder, servers["relay"], "relay");
    ASSERT_GE(viewer.board.fd(), 0) << "the relay's port took no connection";
    EXPECT_TRUE(byteReaches(viewer.host.fd(), viewer.board.fd()));
    EXPECT_TRUE(byteReaches(viewer.board.fd(), viewer.host.fd()));
    // The forwarder took the relay's connection after the waiting one came:
    // had the page's port taken it, the board would have it by now.
    EXPECT_FALSE(servers["page"].waiting()) << "the page's port took more than " << kConnectionsPerPort;

    // One of the page's ends (both ways): the waiting one goes through.
    held["page"].front().host.close();
    EXPECT_TRUE(readToEnd(held["page"].front().board.fd()).ended);
    held["page"].front().board.close();
    Socket through = servers["page"].accept();
    ASSERT_GE(through.fd(), 0) << "the waiting connection was not forwarded after one ended";
    EXPECT_TRUE(byteReaches(waiting.fd(), through.fd()));
}

// With a short idle time: a connection with no byte either way for that long
// ends on both sides, not before; connections with bytes in one direction
// only, each a little while apart, stay open all along.
TEST(SimulationForwarding, AnIdleConnectionEndsAndOnesInUseStay)
{
    constexpr auto kIdle = 4s;
    BoardServer server;
    Forwarder forwarder({{"page", server.port()}}, {"--idle-s", std::to_string(kIdle.count())});
    // The forwarder takes the connection after this.
    const auto silentSince = std::chrono::steady_clock::now();
    Pair silent = connectThrough(forwarder, server, "page");
    Pair toBoard = connectThrough(forwarder, server, "page");
    Pair toHost = connectThrough(forwarder, server, "page");
    ASSERT_GE(silent.board.fd(), 0);
    ASSERT_GE(toBoard.board.fd(), 0);
    ASSERT_GE(toHost.board.fd(), 0);

    // Three idle times of bytes a quarter of a second apart; meanwhile the
    // silent one ends.
    std::optional<std::chrono::steady_clock::time_point> silentEnded;
    const auto busyEnd = std::chrono::steady_clock::now() + 3 * kIdle;
    bool carried = true;
    while (carried && std::chrono::steady_clock::now() < busyEnd) {
        carried = byteReaches(toBoard.host.fd(), toBoard.board.fd()) && byteReaches(toHost.board.fd(), toHost.host.fd());
        if (!silentEnded && readable(silent.host.fd(), 0ms))
            silentEnded = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(carried) << "a connection in use was cut";

    const Received host = readToEnd(silent.host.fd(), 3 * kIdle);
    EXPECT_EQ(host.data, "");
    EXPECT_TRUE(host.ended) << "the idle connection still open after " << 6 * kIdle.count() << " s";
    if (silentEnded) {
        EXPECT_GE(*silentEnded - silentSince, kIdle);
    }
    EXPECT_TRUE(readToEnd(silent.board.fd()).ended);

    for (Pair* used : {&toBoard, &toHost}) {
        EXPECT_TRUE(byteReaches(used->host.fd(), used->board.fd()));
        EXPECT_TRUE(byteReaches(used->board.fd(), used->host.fd()));
    }
}
