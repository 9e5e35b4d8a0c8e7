// sandbox: --net
// A relay server that cannot listen (its port taken) is logged and tried again
// every second until it can, not left silently down; the task ends when the
// run flag drops.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "log_capture.h"
#include "wait_until.h"
#include "relay_server.h"
#include "tarvex/globals.h"

namespace {

using namespace std::chrono_literals;


}  // namespace

TEST(RelayServerTask, PortTakenIsLoggedAndRetriedUntilFree)
{
    const int taker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(18090);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taker, 1), 0);

    testsupport::LogCapture log;
    tarvex::Globals::m_threads_started = true;
    rtc::WebSocketServerConfiguration config;
    config.port = 18090;
    config.bindAddress = "127.0.0.1";
    std::thread task([config] { runRelayServer(config); });

    EXPECT_TRUE(testsupport::waitUntil([&] { return log.contains(tarvex::level::err, "Relay server cannot start"); }, 5s));
    close(taker);
    EXPECT_TRUE(testsupport::waitUntil([&] { return log.contains("Relay server listening on port 18090"); }, 5s));

    const auto stopAt = std::chrono::steady_clock::now();
    tarvex::Globals::m_threads_started = false;
    task.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
}
