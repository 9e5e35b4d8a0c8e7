// sandbox: --net
// The telemetry link to the flight-link client: loopback only, datagrams cut
// to 280 bytes, replies to whoever sent last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "telemetry_proxy.h"

namespace {

using namespace std::chrono_literals;

// A UDP socket bound to `address` with port 0, so the kernel picks a free port and two Endpoints
// never collide.
struct Endpoint {
    explicit Endpoint(const char* address = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // A 0.3 s receive timeout: receive() then returns an empty string instead of blocking,
        // which lets a test check that nothing arrived.
        timeval timeout{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Endpoint() { close(fd); }
    void sendTo(const std::string& address, int port, const std::string& data) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::string receive() const
    {
        char buffer[2048];
        const auto n = recv(fd, buffer, sizeof buffer, 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }
    int fd;
};

// Collects what the proxy hands to its handler.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> datagrams;

    // The lambda keeps `this`, so the Received object must outlive the proxy that calls it; the
    // tests declare it first so it is destroyed last.
    TelemetryProxy::Handler handler()
    {
        return [this](void* data, int length) {
            std::lock_guard lock(mutex);
            datagrams.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // Waits up to 3 s for at least `count` datagrams; the predicate is rechecked after each
        // wakeup, and false means the timeout passed.
        return changed.wait_for(lock, 3s, [&] { return datagrams.size() >= count; });
    }
};

TEST(TelemetryProxy, TakesDatagramsOnlyFromLoopback)
{
    Received received;
    TelemetryProxy proxy(0);
    proxy.setOnRecvCallback(received.handler());
    proxy.start();
    Endpoint outsider("127.0.0.1");
    // Another address of this host: with the port open on all addresses,
    // anyone reaching it would feed the viewers.
    outsider.sendTo("127.0.0.2", proxy.port(), "forged");
    outsider.sendTo("127.0.0.1", proxy.port(), "genuine");
    ASSERT_TRUE(received.waitFor(1));
    // Gives the forged datagram, had it been accepted, time to land after the genuine one before
    // the list is checked.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.datagrams, std::vector<std::string>{"genuine"});
}

TEST(TelemetryProxy, CutsLongDatagramsTo280Bytes)
{
    Received received;
    TelemetryProxy proxy(0);
    proxy.setOnRecvCallback(received.handler());
    proxy.start();
    Endpoint flightLink;
    // 300 bytes, 20 over the limit; only the first 280 may reach the handler.
    const std::string big(300, 'x');
    flightLink.sendTo("127.0.0.1", proxy.port(), big);
    ASSERT_TRUE(received.waitFor(1));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.datagrams[0], big.substr(0, 280));
}

TEST(TelemetryProxy, RepliesGoToWhoeverSentLast)
{
    testsupport::LogCapture log;
    Received received;
    TelemetryProxy proxy(0);
    proxy.setOnRecvCallback(received.handler());
    proxy.start();

    // Nobody has sent yet: the reply has nowhere to go.
    EXPECT_LT(proxy.sendTo("early", 5), 0);
    EXPECT_TRUE(log.contains("address family not set"));

    Endpoint first, second;
    first.sendTo("127.0.0.1", proxy.port(), "one");
    ASSERT_TRUE(received.waitFor(1));
    // The proxy now answers to first's address and port, learned from the datagram it just got.
    EXPECT_EQ(proxy.sendTo("reply-1", 7), 7);
    EXPECT_EQ(first.receive(), "reply-1");

    // Once second sends, replies move to its address; first gets nothing and its receive times out
    // with an empty string.
    second.sendTo("127.0.0.1", proxy.port(), "two");
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(proxy.sendTo("reply-2", 7), 7);
    EXPECT_EQ(second.receive(), "reply-2");
    EXPECT_EQ(first.receive(), "");
}

TEST(TelemetryProxy, StopsWithinTheReceiveTimeout)
{
    TelemetryProxy proxy(0);
    proxy.start();
    // Lets the receive thread start before stop is timed; stop must return well before 1.5 s.
    std::this_thread::sleep_for(50ms);
    const auto begin = std::chrono::steady_clock::now();
    proxy.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
}

TEST(TelemetryProxy, APortInUseIsAnError)
{
    TelemetryProxy first(0);
    // The constructor already binds, so first.port() holds a real port before any start(); binding
    // it again must throw.
    EXPECT_THROW(TelemetryProxy second(first.port()), std::runtime_error);
}

}  // namespace
