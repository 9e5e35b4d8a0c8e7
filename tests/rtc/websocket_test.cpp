// sandbox: --net --tmpfs /tmp
// The WebSocket client and server against python3-websockets, plain and TLS:
// raw request targets, text and binary kept byte for byte, certificate checks,
// the server's handshake time limit, and the threading promises (callbacks off the caller's thread, exceptions
// in callbacks contained, teardown from inside a callback).
#include "rtc/websocket.hpp"
#include "rtc/websocketserver.hpp"

#include <condition_variable>
#include <cstdlib>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "peer_process.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

const std::string kPeer = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/ws_peer.py";

// What a socket reported, in order, with waits bounded in time. The
// callbacks keep the recorder alive.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    void attach(rtc::WebSocket& ws)
    {
        auto self = shared_from_this();
        ws.onOpen([self] { self->add("open"); });
        ws.onClosed([self] { self->add("closed"); });
        ws.onError([self](std::string e) { self->add("error " + e); });
        ws.onMessage([self](rtc::message_variant m) {
            if (auto* text = std::get_if<std::string>(&m))
                self->add("text " + *text);
            else
                self->add("binary " + hex(std::get<rtc::binary>(m)));
        });
    }

    void add(const std::string& event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        m_threads.push_back(std::this_thread::get_id());
        m_changed.notify_all();
    }

    // Waits until an event starting with `prefix` was recorded.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (const auto& e : m_events)
                if (e.rfind(prefix, 0) == 0)
                    return true;
            return false;
        });
    }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

    static std::string hex(const rtc::binary& data)
    {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (auto b : data) {
            out += digits[std::to_integer<int>(b) >> 4];
            out += digits[std::to_integer<int>(b) & 15];
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::vector<std::thread::id> m_threads;
};

rtc::binary bytes(std::initializer_list<int> values)
{
    rtc::binary out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

// A self-signed certificate for "localhost", trusted by the verifying client.
struct TestCertificate {
    std::string cert;
    std::string key;
    explicit TestCertificate(const std::string& name = "ws") : cert("/tmp/" + name + "-cert.pem"), key("/tmp/" + name + "-key.pem")
    {
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                                key + " -out " + cert + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl failed");
    }
};

std::unique_ptr<testsupport::PeerProcess> startServer(const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv = {"/usr/bin/python3", kPeer, "server", "8765"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<testsupport::PeerProcess>(argv);
    if (!peer->waitFor("READY", testsupport::kPeerReadyLimit))
        throw std::runtime_error("the python server did not start");
    return peer;
}

TEST(WebSocketClient, SendsTheRawTargetAndKeepsTextAndBinaryExact)
{
    auto server = startServer();
    auto recorder = std::make_shared<Recorder>();
    auto& events = *recorder;
    rtc::WebSocket ws;
    events.attach(ws);
    // A second "?" and escapes must reach the server exactly as written.
    ws.open("ws://127.0.0.1:8765/connect?name=de%41v&partnerName=GS?x+y");
    ASSERT_TRUE(events.waitFor("text PATH")) << ::testing::PrintToString(events.events());
    EXPECT_TRUE(ws.isOpen());
    EXPECT_TRUE(ws.send(std::string("caf\xc3\xa9 \x7f")));
    EXPECT_TRUE(ws.send(bytes({0x00, 0xff, 0x80, 0x0a, 0x00})));
    ASSERT_TRUE(events.waitFor("binary"));
    ws.close();
    ASSERT_TRUE(events.waitFor("closed"));

    const auto got = events.events();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], "open");
    EXPECT_EQ(got[1], "text PATH /connect?name=de%41v&partnerName=GS?x+y");
    EXPECT_EQ(got[2], "text caf\xc3\xa9 \x7f");
    EXPECT_EQ(got[3], "binary 00ff800a00");
    EXPECT_EQ(got.back(), "closed");
    EXPECT_TRUE(ws.isClosed());
    for (auto id : events.threads())
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(WebSocketClient, ChecksTheServerCertificateUnlessToldNotTo)
{
    TestCertificate certificate;
    auto server = startServer({certificate.cert, certificate.key});

    struct Case {
        const char* url;
        bool trustTestCertificate;
        bool disableVerification;
        bool opens;
    };
    const Case cases[] = {
        {"wss://localhost:8765/a", true, false, true},
        {"wss://localhost:8765/a", false, false, false},  // not in the trusted store
        {"wss://127.0.0.1:8765/a", true, false, false},   // certificate names another host
        {"wss://127.0.0.1:8765/a", false, true, true},    // "-k"
        {"ws://127.0.0.1:8765/a", false, false, false},   // plain to a TLS server
    };
    for (const auto& c : cases) {
        rtc::WebSocketConfiguration config;
        if (c.trustTestCertificate)
            config.caCertificatePemFile = certificate.cert;
        config.disableTlsVerification = c.disableVerification;
        auto recorder = std::make_shared<Recorder>();
        auto& events = *recorder;
        rtc::WebSocket ws(config);
        events.attach(ws);
        ws.open(c.url);
        if (c.opens) {
            EXPECT_TRUE(events.waitFor("text PATH /a")) << c.url;
        } else {
            EXPECT_TRUE(events.waitFor("closed")) << c.url;
            const auto got = events.events();
            EXPECT_EQ(std::count(got.begin(), got.end(), "open"), 0) << c.url;
            EXPECT_TRUE(events.waitFor("error")) << c.url;
        }
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A pinned certificate is the only one accepted: its host name and issuer do
// not matter, and neither a trusted CA nor "-k" lets another one through.
TEST(WebSocketClient, AcceptsExactlyThePinnedCertificate)
{
    TestCertificate served;
    TestCertificate other("other");
    auto server = startServer({served.cert, served.key});

    struct Case {
        const char* url;
        const TestCertificate* pinned;
        bool trustServed;
        bool disableVerification;
        bool opens;
    };
    const Case cases[] = {
        {"wss://127.0.0.1:8765/a", &served, false, false, true},  // names another host, issuer unknown
        {"wss://localhost:8765/a", &served, true, false, true},
        {"wss://localhost:8765/a", &other, true, false, false},   // trusted, but not the pinned one
        {"wss://127.0.0.1:8765/a", &other, false, true, false},
    };
    for (const auto& c : cases) {
        rtc::WebSocketConfiguration config;
        config.pinnedCertificatePem = readFile(c.pinned->cert);
        if (c.trustServed)
            config.caCertificatePemFile = served.cert;
        config.disableTlsVerification = c.disableVerification;
        auto recorder = std::make_shared<Recorder>();
        rtc::WebSocket ws(config);
        recorder->attach(ws);
        ws.open(c.url);
        const auto label = std::string(c.url) + (c.pinned == &served ? " served" : " other");
        if (c.opens) {
            EXPECT_TRUE(recorder->waitFor("text PATH /a")) << label;
        } else {
            EXPECT_TRUE(recorder->waitFor("closed")) << label;
            const auto got = recorder->events();
            EXPECT_EQ(std::count(got.begin(), got.end(), "open"), 0) << label;
        }
    }

    rtc::WebSocketConfiguration broken;
    broken.pinnedCertificatePem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    rtc::WebSocket ws(broken);
    EXPECT_THROW(ws.open("wss://127.0.0.1:8765/a"), std::invalid_argument);
    EXPECT_FALSE(ws.isOpen());
}

// A server that does not read: what the kernel cannot take waits in the
// buffered amount, which falls with one low event once the server reads.
TEST(WebSocketClient, BufferedAmountFollowsWhatTheKernelTook)
{
    constexpr int kMessages = 96;
    constexpr std::size_t kSize = 256 * 1024;
    constexpr std::size_t kThreshold = 1024 * 1024;
    testsupport::PeerProcess server({"/usr/bin/python3", kPeer, "stall", "8765", std::to_string(kMessages + 1)});
    ASSERT_TRUE(server.waitFor("READY", testsupport::kPeerReadyLimit));
    rtc::WebSocketConfiguration config;
    config.maxMessageSize = kSize;
    auto recorder = std::make_shared<Recorder>();
    rtc::WebSocket ws(config);
    recorder->attach(ws);
    std::atomic<std::size_t> atLow{0};
    // Above anything sent here: no event while the sends go on.
    ws.setBufferedAmountLowThreshold(1024 * kThreshold);
    ws.onBufferedAmountLow([&] {
        atLow = ws.bufferedAmount();
        recorder->add("low");
    });
    ws.open("ws://127.0.0.1:8765/");
    ASSERT_TRUE(recorder->waitFor("open"));
    EXPECT_EQ(ws.bufferedAmount(), 0u);
    const std::string message(kSize, 'x');
    ASSERT_TRUE(ws.send(std::string("first")));
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(ws.send(message));
    // 24 MiB: more than loopback's socket buffers hold.
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(ws.bufferedAmount(), 4 * kThreshold);
    ws.setBufferedAmountLowThreshold(kThreshold);

    kill(server.pid(), SIGUSR1);
    EXPECT_TRUE(server.waitFor("GOT " + std::to_string(kMessages + 1) + " " + std::to_string(kMessages * kSize + 5), 30s));
    ASSERT_TRUE(recorder->waitFor("low"));
    EXPECT_LE(atLow.load(), kThreshold);
    // The server may have read the last message before the client's I/O
    // thread has seen its write complete: the amount follows that completion.
    EXPECT_TRUE(testsupport::waitUntil([&] { return ws.bufferedAmount() == 0; }, 10s)) << ws.bufferedAmount();
    const auto got = recorder->events();
    EXPECT_EQ(std::count(got.begin(), got.end(), "low"), 1);
    ws.close();
    EXPECT_TRUE(recorder->waitFor("closed"));
}

// A server that stops answering (frozen, or gone without a word as behind a
// dropped NAT mapping) is found out by unanswered pings and the socket
// closes; an answering server keeps an idle socket open, and an interval of
// zero sends no pings at all.
TEST(WebSocketClient, PingsFindAServerThatStoppedAnswering)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        bool freeze;
        bool closes;
    };
    for (const Case c : {Case{"answering", 200ms, false, false}, Case{"frozen", 200ms, true, true},
                         Case{"no pings", 0ms, true, false}}) {
        SCOPED_TRACE(c.name);
        auto server = startServer();
        rtc::WebSocketConfiguration config;
        config.pingInterval = c.interval;
        config.maxOutstandingPings = 2;
        auto recorder = std::make_shared<Recorder>();
        rtc::WebSocket ws(config);
        recorder->attach(ws);
        ws.open("ws://127.0.0.1:8765/");
        ASSERT_TRUE(recorder->waitFor("open"));
        if (c.freeze)
            kill(server->pid(), SIGSTOP);
        // Ten intervals: two unanswered pings are long over by then.
        EXPECT_EQ(recorder->waitFor("closed", 2s), c.closes);
        EXPECT_EQ(ws.isOpen(), !c.closes);
        kill(server->pid(), SIGCONT);
        ws.close();
        EXPECT_TRUE(recorder->waitFor("closed"));
    }
}

TEST(WebSocketClient, ReportsRefusedConnectionsAndRejectsBadUse)
{
    auto recorder = std::make_shared<Recorder>();
    auto& events = *recorder;
    rtc::WebSocket ws;
    events.attach(ws);
    ws.open("ws://127.0.0.1:1/");
    ASSERT_TRUE(events.waitFor("closed"));
    EXPECT_EQ(events.events().front().rfind("error", 0), 0u);
    EXPECT_FALSE(ws.send(std::string("late")));
    EXPECT_THROW(ws.open("ws://127.0.0.1:1/"), std::logic_error);  // single use

    for (const char* bad : {"", "http://h/", "ws://", "ws://:80/", "ws://h:99999/", "ws://h:x/", "ws://h/a b"}) {
        rtc::WebSocket other;
        EXPECT_THROW(other.open(bad), std::invalid_argument) << bad;
    }
}

TEST(WebSocketServer, HandsOverTheRawPathAndAddressAndEchoesExactly)
{
    for (bool tls : {false, true}) {
        rtc::WebSocketServerConfiguration config;
        config.port = 0;
        config.enableTls = tls;
        config.bindAddress = "127.0.0.1";
        rtc::WebSocketServer server(config);
        std::mutex mutex;
        std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
        std::string path, address;
        bool openAtHandOver = false;
        server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
            std::lock_guard lock(mutex);
            openAtHandOver = ws->isOpen();
            path = ws->path().value_or("");
            address = ws->remoteAddress().value_or("");
            std::weak_ptr<rtc::WebSocket> weak = ws;
            ws->onMessage([weak](rtc::message_variant m) {
                if (auto s = weak.lock())
                    s->send(std::move(m));
            });
            sockets.push_back(ws);
        });
        const std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()) +
                                "/connect?name=a%20b&partnerName=GS?c";
        testsupport::PeerProcess client({"/usr/bin/python3", kPeer, "client", url});
        ASSERT_TRUE(client.waitFor("OPEN", testsupport::kPeerReadyLimit)) << tls;
        EXPECT_EQ(client.readLine(5s).value_or(""), "RECV text " + Recorder::hex(bytes({0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x20, 0xc3, 0xa9})));
        EXPECT_EQ(client.readLine(5s).value_or(""), "RECV binary 0001ff800a");
        EXPECT_EQ(client.wait(5s), 0);
        std::lock_guard lock(mutex);
        EXPECT_TRUE(openAtHandOver);
        EXPECT_EQ(path, "/connect?name=a%20b&partnerName=GS?c");
        EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    }
}

// A plain TCP connection to `port` on loopback; -1 when none could be made.
int connectToLoopback(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to 127.0.0.1:`port` and sends nothing; returns how long after the
// connect the server ended the connection (EOF or reset), or nothing if it
// was still there after `patience`.
std::optional<std::chrono::milliseconds> timeUntilSilentConnectionEnds(std::uint16_t port,
                                                                       std::chrono::milliseconds patience)
{
    const int fd = connectToLoopback(port);
    if (fd < 0)
        throw std::runtime_error("connect failed");
    const auto connected = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> ended;
    pollfd readable{fd, POLLIN, 0};
    const auto deadline = connected + patience;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            break;
        char byte;
        if (recv(fd, &byte, 1, 0) <= 0)
            ended = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected);
    }
    close(fd);
    return ended;
}

// A TCP connection that never speaks is closed after connectionTimeout, not
// after the default 30 s; a socket that opened in time stays open past it.
TEST(WebSocketServer, ClosesAConnectionThatDoesNotHandshakeWithinItsTimeout)
{
    for (bool tls : {false, true}) {
        rtc::WebSocketServerConfiguration config;
        config.port = 0;
        config.enableTls = tls;
        config.bindAddress = "127.0.0.1";
        config.connectionTimeout = 500ms;
        rtc::WebSocketServer server(config);
        std::mutex mutex;
        std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
        server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
            std::weak_ptr<rtc::WebSocket> weak = ws;
            ws->onMessage([weak](rtc::message_variant m) {
                if (auto s = weak.lock())
                    s->send(std::move(m));
            });
            std::lock_guard lock(mutex);
            sockets.push_back(ws);
        });

        const auto ended = timeUntilSilentConnectionEnds(server.port(), 5s);
        ASSERT_TRUE(ended.has_value()) << "tls " << tls;
        EXPECT_GE(*ended, 450ms) << "tls " << tls;
        EXPECT_LT(*ended, 2s) << "tls " << tls;

        rtc::WebSocketConfiguration clientConfig;
        clientConfig.disableTlsVerification = true;
        rtc::WebSocket client(clientConfig);
        auto events = std::make_shared<Recorder>();
        events->attach(client);
        client.open(std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()) + "/");
        ASSERT_TRUE(events->waitFor("open")) << "tls " << tls;
        EXPECT_FALSE(events->waitFor("closed", 1s)) << "tls " << tls;
        client.send(std::string("still here"));
        EXPECT_TRUE(events->waitFor("text still here")) << "tls " << tls;
        EXPECT_EQ(events->events(), (std::vector<std::string>{"open", "text still here"})) << "tls " << tls;
        std::lock_guard lock(mutex);
        EXPECT_EQ(sockets.size(), 1u) << "tls " << tls;
    }
}

// A client must wait for the server's answer before sending frames: bytes
// that came with the upgrade request are no frames of the socket. They once
// stayed in the session's buffer and were handed over in front of the first
// later message; now such a connection is refused before it opens.
TEST(WebSocketServer, RefusesAClientThatSendsFramesBeforeTheAnswer)
{
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    rtc::WebSocketServer server(config);
    auto events = std::make_shared<Recorder>();
    std::mutex mutex;
    std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
    server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
        events->attach(*ws);
        std::lock_guard lock(mutex);
        sockets.push_back(ws);
    });

    const int fd = connectToLoopback(server.port());
    ASSERT_GE(fd, 0);
    // Text frames, masked with a zero key so that their payloads read plainly.
    const auto frame = [](const std::string& text) {
        return std::string{'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0} + text;
    };
    const std::string request = "GET /early HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n" +
                                frame("early");
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    pollfd readable{fd, POLLIN, 0};
    char buffer[1024];
    while (answer.find("\r\n\r\n") == std::string::npos && poll(&readable, 1, 5000) == 1) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string late = frame("late");
    send(fd, late.data(), late.size(), MSG_NOSIGNAL);
    // The server ends the connection unopened: whatever the kernel still
    // gets, no socket is handed over and no message comes.
    while (poll(&readable, 1, 5000) == 1 && recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), std::string::npos) << answer;
    EXPECT_FALSE(events->waitFor("text", 500ms)) << testing::PrintToString(events->events());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sockets.empty());
}

TEST(WebSocketServer, ThrowsWhenThePortIsTaken)
{
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    rtc::WebSocketServer first(config);
    config.port = first.port();
    EXPECT_THROW(rtc::WebSocketServer second(config), std::runtime_error);
}

// The streamer's handlers block, throw and drop the last reference to a
// socket from inside its own callbacks; none of that may stall or kill the
// layer.
TEST(WebSocketThreads, SurvivesThrowingBlockingAndSelfDestroyingCallbacks)
{
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    rtc::WebSocketServer server(config);
    Recorder serverEvents;
    std::shared_ptr<rtc::WebSocket> accepted;
    std::mutex mutex;
    server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
        ws->onMessage([&](rtc::message_variant m) {
            const auto text = std::get<std::string>(m);
            serverEvents.add(text);
            if (text == "throw")
                throw std::runtime_error("handler failed");
            if (text == "block")
                std::this_thread::sleep_for(300ms);
        });
        std::lock_guard lock(mutex);
        accepted = ws;
    });

    auto client = std::make_shared<rtc::WebSocket>();
    Recorder clientEvents;
    std::shared_ptr<rtc::WebSocket> holder = client;
    client->onOpen([&] { clientEvents.add("open"); });
    client->onClosed([&] {
        clientEvents.add("closed");
        holder.reset();  // the last reference goes on a callback thread
        clientEvents.add("released");
    });
    std::weak_ptr<rtc::WebSocket> weak = client;
    client->open("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
    client.reset();
    ASSERT_TRUE(clientEvents.waitFor("open"));
    if (auto c = weak.lock()) {
        c->send(std::string("throw"));
        c->send(std::string("block"));
        c->send(std::string("after"));
    }
    ASSERT_TRUE(serverEvents.waitFor("after"));
    {
        std::lock_guard lock(mutex);
        accepted->close();
    }
    // Past "released" the callback touches nothing of this frame.
    ASSERT_TRUE(clientEvents.waitFor("released"));
    EXPECT_TRUE(weak.expired());
}

}  // namespace
