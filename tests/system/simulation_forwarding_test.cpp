// sandbox: --net
// The simulation's host forwarding (scripts/simulation/forwarding.py, run on
// its own by tests/peers/host_forwards.py) between host clients of this test
// and small servers of its own in the board's place, both on this network's
// loopback: an end of sending travels as such while the other direction goes
// on, a reset comes after what was sent before it, each TCP port keeps its
// own share of connections (counted once however they end, and waited for
// without spinning), a connection idle both ways ends while one in use in
// either direction stays, and the survivor of a reset that never takes the
// rest is reset all the same soon after.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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
// What forwarding.py gives the survivor of a reset to take the rest
// (DRAIN_S), and the idle limit that would otherwise end it (TCP_IDLE_S).
constexpr auto kDrain = 10s;
constexpr auto kIdleLimit = 300s;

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

// `receiveBuffer`: the socket's SO_RCVBUF, set before it connects (0: the
// kernel's own, which grows as it is read).
Socket connectTo(int port, int receiveBuffer = 0)
{
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0
        && ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        ADD_FAILURE() << "SO_RCVBUF: " << std::strerror(errno);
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
    int error = 0;       // the errno of a failed read (ECONNRESET: a reset came)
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
        if (n < 0) {
            got.error = errno;
            return got;
        }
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

// `from` sends `data` while `to` reads it: true once `to` has all of it.
bool carries(int from, int to, const std::string& data)
{
    size_t sent = 0;
    size_t received = 0;
    std::string buffer(65536, '\0');
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (received < data.size() && std::chrono::steady_clock::now() < end) {
        pollfd fds[] = {{to, POLLIN, 0}, {from, static_cast<short>(sent < data.size() ? POLLOUT : 0), 0}};
        if (::poll(fds, 2, 1000) <= 0)
            continue;
        if (fds[1].revents) {
            const ssize_t n = ::send(from, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                return false;
            sent += static_cast<size_t>(std::max<ssize_t>(n, 0));
        }
        if (fds[0].revents) {
            const ssize_t n = ::recv(to, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN) || (n > 0 && data.compare(received, n, buffer, 0, n) != 0))
                return false;
            received += static_cast<size_t>(std::max<ssize_t>(n, 0));
        }
    }
    return received == data.size();
}

// True once the peer of `fd` acknowledged every byte sent on it: then it
// holds them, whatever comes after.
bool acknowledged(int fd)
{
    return testsupport::waitUntil(
        [fd] {
            int unacknowledged = 0;
            return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
        },
        kStepLimit);
}

// Sends what of `data` the peer's kernel takes while the peer does not
// read: all of it, or until its receive window is closed (nothing in
// flight, the rest waiting unsent, for half a second). How much a window
// holds depends on how far the machine's load let it grow. The bytes taken,
// or nothing on an error or after kStepLimit.
std::optional<size_t> sendWhatIsTaken(int fd, const std::string& data)
{
    size_t sent = 0;
    std::optional<std::pair<int, int>> closedSince;
    auto closedAt = std::chrono::steady_clock::now();
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (std::chrono::steady_clock::now() < end) {
        if (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                return std::nullopt;
            sent += static_cast<size_t>(std::max<ssize_t>(n, 0));
        }
        int unacknowledged = -1;
        int unsent = -1;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0)
            return std::nullopt;
        if (sent == data.size() && unacknowledged == 0)
            return sent;
        const std::pair<int, int> now{unacknowledged, unsent};
        if (unsent > 0 && unsent == unacknowledged) {
            if (closedSince != now) {
                closedSince = now;
                closedAt = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - closedAt >= std::chrono::milliseconds(500)) {
                return sent - static_cast<size_t>(unacknowledged);
            }
        } else {
            closedSince.reset();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Closes `sock` with a reset instead of an end of sending.
void reset(Socket& sock)
{
    const linger abort{1, 0};
    if (::setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0)
        ADD_FAILURE() << "SO_LINGER: " << std::strerror(errno);
    sock.close();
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
    // Stops the forwarder until resume(): what comes meanwhile waits in
    // its sockets, to be seen in one round.
    bool pause() const
    {
        return ::kill(m_process.pid(), SIGSTOP) == 0
               && testsupport::waitUntil([this] { return status().at(0) == "T"; }, kStepLimit);
    }
    bool resume() const { return ::kill(m_process.pid(), SIGCONT) == 0; }
    // The CPU time (user and system) the forwarder has used so far.
    std::chrono::milliseconds cpuTime() const
    {
        const std::vector<std::string> fields = status();
        return std::chrono::milliseconds((std::stoll(fields.at(11)) + std::stoll(fields.at(12))) * 1000
                                         / ::sysconf(_SC_CLK_TCK));
    }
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
    // The fields of /proc/PID/stat after the name (which ends with the last
    // ')'): the state first (the 3rd field), utime and stime 12th and 13th.
    std::vector<std::string> status() const
    {
        std::ifstream file("/proc/" + std::to_string(m_process.pid()) + "/stat");
        const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        std::istringstream words(stat.substr(stat.rfind(')') + 1));
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        return fields;
    }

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

// `name` takes exactly its share of connections: kConnectionsPerPort are
// forwarded, a further one waits in its listener's queue while a connection
// to the forward `probeName` (to `probe`) made after it is forwarded, and it
// goes through once one of the others ends.
void expectTakesItsShare(const Forwarder& forwarder, BoardServer& server, const std::string& name,
                         BoardServer& probe, const std::string& probeName = "probe")
{
    std::vector<Pair> held;
    for (int i = 0; i < kConnectionsPerPort; ++i) {
        held.push_back(connectThrough(forwarder, server, name));
        ASSERT_GE(held.back().board.fd(), 0) << "connection " << i << " not forwarded";
    }
    Socket waiting = connectTo(forwarder.port(name));
    ASSERT_GE(waiting.fd(), 0);
    Pair probed = connectThrough(forwarder, probe, probeName);
    ASSERT_GE(probed.board.fd(), 0) << "the " << probeName << " port took no connection";
    // A byte each way through the probe's connection: the forwarder had its
    // rounds after the waiting connection came.
    EXPECT_TRUE(byteReaches(probed.host.fd(), probed.board.fd()));
    EXPECT_TRUE(byteReaches(probed.board.fd(), probed.host.fd()));
    EXPECT_FALSE(server.waiting()) << "the port took more than " << kConnectionsPerPort;

    held.front().host.close();
    EXPECT_TRUE(readToEnd(held.front().board.fd()).ended);
    held.front().board.close();
    Socket through = server.accept();
    ASSERT_GE(through.fd(), 0) << "the waiting connection was not forwarded after one ended";
    EXPECT_TRUE(byteReaches(waiting.fd(), through.fd()));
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
    std::vector<Pair> turn;
    for (int i = 0; i < kConnectionsPerPort; ++i) {
        turn.push_back(connectThrough(forwarder, servers["turn"], "turn"));
        ASSERT_GE(turn.back().board.fd(), 0) << "turn connection " << i << " not forwarded";
    }
    // The page's port full too, a viewer still reaches the relay, and the
    // page's waiting connection goes through once one of its others ends.
    expectTakesItsShare(forwarder, servers["page"], "page", servers["relay"], "relay");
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

// A side that resets its connection (a TURN server closing on a client that
// ended its sending, a client that aborts an upload) has every byte it sent
// before reach the other side, past the forwarder's buffer, and only then
// the reset, as a reset: the other side learns that the connection broke,
// not that the sending ended. The connections leave nothing behind and the
// port's count comes back: it takes its share afterwards.
TEST(SimulationForwarding, WhatASideSentBeforeItsResetArrivesAndThenTheReset)
{
    BoardServer server;
    BoardServer probe;
    Forwarder forwarder({{"turn", server.port()}, {"probe", probe.port()}});
    const int descriptors = forwarder.descriptors();
    struct Case {
        const char* what;
        bool boardResets;   // or the host client
        std::string first;  // sent by the other side, which then ends its sending
        // Sent by the other side while the forwarder is stopped, so that it
        // meets the reset writing them, with the resetting side's bytes
        // still unread.
        std::string crossing;
        size_t size;  // sent by the resetting side before its reset
        int tries;    // whether it is lost depends on the forwarder's rounds
    };
    constexpr size_t kLarge = 300 * 1024;  // more than a few reads and the forwarder's buffer
    const Case cases[] = {
        {"a large answer, then the board's reset", true, "", "", kLarge, 2},
        {"a Binding request and an Allocate ended by the client, a 188-byte answer, then the board's reset", true,
         std::string(20 + 36, 'r'), "", 188, 10},
        {"a request ended by the client, a large answer, then the board's reset", true, "GET / HTTP/1.0\r\n\r\n", "",
         kLarge, 2},
        {"a large answer and the board's reset while the client's words are on their way", true, "", "more words\n",
         kLarge, 2},
        {"a large upload, then the client's reset", false, "", "", kLarge, 2},
        {"the board's greeting ended, a small upload, then the client's reset", false, "hello\n", "", 188, 10},
        {"a large upload and the client's reset while the board's words are on their way", false, "",
         "an answer\n", kLarge, 2},
    };
    for (const Case& c : cases) {
        for (int attempt = 1; attempt <= c.tries; ++attempt) {
            SCOPED_TRACE(std::string(c.what) + ", try " + std::to_string(attempt));
            Pair pair = connectThrough(forwarder, server, "turn");
            ASSERT_GE(pair.board.fd(), 0);
            Socket& resetting = c.boardResets ? pair.board : pair.host;
            Socket& other = c.boardResets ? pair.host : pair.board;
            if (!c.first.empty()) {
                ASSERT_TRUE(sendAll(other.fd(), c.first));
                ASSERT_EQ(::shutdown(other.fd(), SHUT_WR), 0);
                const Received first = readToEnd(resetting.fd());
                EXPECT_EQ(first.data, c.first);
                EXPECT_TRUE(first.ended);
            }
            if (!c.crossing.empty()) {
                // A large stretch first, so that the forwarder's kernel takes
                // the resetting side's bytes while it is stopped.
                ASSERT_TRUE(carries(resetting.fd(), other.fd(), numbered(8 << 20)));
                ASSERT_TRUE(forwarder.pause());
                ASSERT_TRUE(sendAll(other.fd(), c.crossing));
            }
            // The other side reads only after the reset: the forwarder holds
            // what it has not passed on yet when the reset comes. A stopped
            // forwarder's kernel takes what its window holds: that much
            // must arrive (and a window probe's byte or so more may).
            const std::string sent = numbered(c.size);
            std::optional<size_t> taken;
            if (c.crossing.empty()) {
                if (sendAll(resetting.fd(), sent) && acknowledged(resetting.fd()))
                    taken = sent.size();
            } else {
                taken = sendWhatIsTaken(resetting.fd(), sent);
            }
            reset(resetting);
            if (!c.crossing.empty()) {
                ASSERT_TRUE(forwarder.resume());
            }
            ASSERT_TRUE(taken.has_value()) << "the forwarder's kernel did not take what was sent";
            // A stretch of some length, however small a loaded machine left
            // the window.
            EXPECT_GE(*taken, std::min(sent.size(), size_t{64 * 1024}));
            const Received got = readToEnd(other.fd());
            EXPECT_GE(got.data.size(), *taken);
            EXPECT_TRUE(got.data == sent.substr(0, got.data.size())) << got.data.substr(0, 200);
            EXPECT_EQ(got.error, ECONNRESET) << (got.ended ? "an end of sending came instead of a reset" : "no reset");
        }
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return forwarder.descriptors() == descriptors; }, kStepLimit))
        << forwarder.descriptors() << " descriptors, " << descriptors << " before the connections";
    expectTakesItsShare(forwarder, server, "turn", probe);
}

// The bytes `fd` holds that its peer has not acknowledged, and of those the
// ones not sent yet.
std::pair<int, int> queued(int fd)
{
    int unacknowledged = -1;
    int unsent = -1;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0)
        ADD_FAILURE() << "SIOCOUTQ: " << std::strerror(errno);
    return {unacknowledged, unsent};
}

// `fd` sends until its peer's kernel has acknowledged at least `taken` bytes
// and, with `round`, until its peer takes no more: every byte sent is
// acknowledged and the rest waits unsent (the peer's receive window is
// closed), still after `round()` gave the peer's reader its turn. False on an
// error or after kStepLimit.
bool sendUntilTaken(int fd, size_t taken, const std::function<bool()>& round = {})
{
    const std::string chunk = numbered(64 * 1024);
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (std::chrono::steady_clock::now() < end) {
        const auto [unacknowledged, unsent] = queued(fd);
        if (unacknowledged < 0)
            return false;
        if (sent - static_cast<size_t>(unacknowledged) >= taken
            && (!round || (unsent > 0 && unsent == unacknowledged && round() && queued(fd).second == unsent)))
            return true;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            return false;
        sent += static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
    return false;
}

// A host client that stops reading (a viewer's tab left in the background)
// while the board's side resets its connection: the forwarder still holds
// what the client has not taken, and resets the client all the same once the
// survivor's drain time is over, long before the idle limit, so that the
// connection does not keep one of its port's places; the port then takes its
// share again. The forwarder holds part of its buffer, or all of it and no
// longer reads the board's side.
TEST(SimulationForwarding, ASurvivorThatNeverTakesTheRestIsResetAfterTheDrainTime)
{
    static_assert(kDrain + kStepLimit < kIdleLimit);
    BoardServer server;
    BoardServer probe;
    Forwarder forwarder({{"turn", server.port()}, {"probe", probe.port()}});
    // What the forwarder holds at most of one direction (BUFFER_LIMIT).
    constexpr size_t kForwarderBuffer = 256 * 1024;
    struct Case {
        const char* what;
        size_t beyondClient;  // taken by the forwarder's kernel beyond what the client holds
        bool stalled;         // and until the forwarder no longer reads the board's side
    };
    const Case cases[] = {
        {"the forwarder holds part of its buffer", kForwarderBuffer / 2, false},
        {"the forwarder's buffer full, the board's side no longer read", kForwarderBuffer, true},
    };
    // A byte each way through it: the forwarder had its rounds.
    Pair probed = connectThrough(forwarder, probe, "probe");
    ASSERT_GE(probed.board.fd(), 0);
    const auto round = [&] {
        return byteReaches(probed.host.fd(), probed.board.fd()) && byteReaches(probed.board.fd(), probed.host.fd());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A small receive buffer, never read: what the forwarder's kernel
        // took beyond it stays with the forwarder.
        Pair pair{connectTo(forwarder.port("turn"), 32 * 1024), Socket()};
        ASSERT_GE(pair.host.fd(), 0);
        pair.board = server.accept();
        ASSERT_GE(pair.board.fd(), 0);
        int clientBuffer = 0;
        socklen_t length = sizeof clientBuffer;
        ASSERT_EQ(::getsockopt(pair.host.fd(), SOL_SOCKET, SO_RCVBUF, &clientBuffer, &length), 0);
        ASSERT_TRUE(sendUntilTaken(pair.board.fd(), static_cast<size_t>(clientBuffer) + c.beyondClient,
                                   c.stalled ? round : std::function<bool()>()));
        reset(pair.board);
        const auto resetAt = std::chrono::steady_clock::now();
        // Only an error or a hang-up wakes this; the client reads nothing.
        pollfd p{pair.host.fd(), 0, 0};
        const bool ended = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDrain + kStepLimit).count())) == 1;
        const auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - resetAt);
        ASSERT_TRUE(ended) << "the client still connected " << after.count() << " s after the board's reset";
        int error = 0;
        length = sizeof error;
        ASSERT_EQ(::getsockopt(pair.host.fd(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
        EXPECT_EQ(error, ECONNRESET) << "the client's connection ended without a reset";
    }
    probed = Pair();
    expectTakesItsShare(forwarder, server, "turn", probe);
}

// Connections whose two sides end at the same moment, both events in one
// round of the forwarder (it is stopped meanwhile), are each counted once:
// the port then takes exactly its share again, no more.
TEST(SimulationForwarding, ConnectionsEndingOnBothSidesAtOnceAreCountedOnce)
{
    struct Case {
        const char* what;
        bool hostResets;
        bool boardResets;
    };
    const Case cases[] = {
        {"both close", false, false},
        {"both reset", true, true},
        {"the client resets, the board closes", true, false},
        {"the client closes, the board resets", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardServer server;
        BoardServer probe;
        Forwarder forwarder({{"page", server.port()}, {"probe", probe.port()}});
        const int descriptors = forwarder.descriptors();
        std::vector<Pair> pairs;
        for (int i = 0; i < kConnectionsPerPort; ++i) {
            pairs.push_back(connectThrough(forwarder, server, "page"));
            ASSERT_GE(pairs.back().board.fd(), 0) << "connection " << i << " not forwarded";
        }
        ASSERT_TRUE(forwarder.pause());
        for (Pair& pair : pairs) {
            c.hostResets ? reset(pair.host) : pair.host.close();
            c.boardResets ? reset(pair.board) : pair.board.close();
        }
        ASSERT_TRUE(forwarder.resume());
        EXPECT_TRUE(testsupport::waitUntil([&] { return forwarder.descriptors() == descriptors; }, kStepLimit))
            << forwarder.descriptors() << " descriptors, " << descriptors << " before the connections";
        expectTakesItsShare(forwarder, server, "page", probe);
    }
}

// A port at its cap, with connections waiting in its listener's queue, is
// not watched until one of its connections ends: the forwarder does not
// spin on a listener it will not take from. It is measured against a
// forwarder of its own one connection short of its cap, in the same window:
// what the machine's load does to the two alike cancels out, and a spin
// takes whatever CPU the machine leaves it, far beyond the other's wake-ups.
TEST(SimulationForwarding, APortAtItsCapWaitsWithoutSpinning)
{
    BoardServer server;
    BoardServer referenceServer;
    Forwarder forwarder({{"page", server.port()}});
    Forwarder reference({{"page", referenceServer.port()}});
    std::vector<Pair> held;
    for (auto [through, board, count] : {std::tuple{&forwarder, &server, kConnectionsPerPort},
                                         std::tuple{&reference, &referenceServer, kConnectionsPerPort - 1}}) {
        for (int i = 0; i < count; ++i) {
            held.push_back(connectThrough(*through, *board, "page"));
            ASSERT_GE(held.back().board.fd(), 0) << "connection " << i << " not forwarded";
        }
        // A byte each way through the last: each forwarder has seen all of
        // its connections made before the window.
        EXPECT_TRUE(byteReaches(held.back().host.fd(), held.back().board.fd()));
        EXPECT_TRUE(byteReaches(held.back().board.fd(), held.back().host.fd()));
    }
    std::vector<Socket> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(connectTo(forwarder.port("page")));
        ASSERT_GE(waiting.back().fd(), 0);
    }
    // A waiting forwarder wakes twice a second, a few milliseconds of CPU in
    // all; a spin takes most of a CPU on a quiet machine, and still some
    // hundreds of milliseconds on a busy one.
    constexpr auto kWindow = 3s;
    constexpr auto kMargin = 100ms;
    const auto before = forwarder.cpuTime();
    const auto referenceBefore = reference.cpuTime();
    std::this_thread::sleep_for(kWindow);
    const auto used = forwarder.cpuTime() - before;
    const auto referenceUsed = reference.cpuTime() - referenceBefore;
    EXPECT_LE(used, referenceUsed + kMargin) << used.count() << " ms of CPU in " << kWindow.count() << " s, "
                                             << referenceUsed.count() << " ms for a forwarder below its cap";
    EXPECT_FALSE(server.waiting()) << "the port took more than " << kConnectionsPerPort;
}
