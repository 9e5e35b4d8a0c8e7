// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// Start-up and shutdown of tarvex as the status screen and the init scripts
// see them: the wait for the modem identity, and the exit on each signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "flight_link_lab.h"

using namespace lab;

namespace {

// True when this process can bind the UDP port itself (nobody holds it).
bool udpPortFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

bool called(const std::vector<std::string>& calls, const std::string& line)
{
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// Stops the program with the signal and checks what the init scripts and the
// status screen see: the signal number as exit code, "Halted...", the log line.
void expectStopsOn(FlightLinkLab& lab, int signal)
{
    lab.program().signal(signal);
    EXPECT_EQ(lab.program().waitExit(10s), signal) << lab.programLog();
    EXPECT_STREQ(lab.record().state_str, "Halted...");
    EXPECT_TRUE(lab.logHas("Exit with code: ")) << lab.programLog();
    EXPECT_TRUE(lab.logHas("(" + std::to_string(signal) + ")"));
}

}  // namespace

TEST(TarvexLifecycle, WaitsForTheModemIdentityBeforeTouchingAnyLinkThenStopsOnSigterm)
{
    FlightLinkLab lab;
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    lab.start();

    ASSERT_TRUE(lab.waitForLog("BREVLON OSK started", 10s)) << lab.programLog();
    ASSERT_TRUE(waitUntil([&] { return lab.record().state_source == 4; }, 5s));
    std::this_thread::sleep_for(1500ms);  // time it would need to get further
    const auto waiting = lab.record();
    EXPECT_STREQ(waiting.state_str, "Client");
    EXPECT_STREQ(waiting.status_str, "Init");
    EXPECT_EQ(waiting.state, 0);
    EXPECT_TRUE(udpPortFree(9000) && udpPortFree(9020)) << "a socket was opened before the identity";
    EXPECT_FALSE(called(lab.initCalls(), "/etc/init.d/S79crsf-stub stop"));
    EXPECT_TRUE(called(lab.initCalls(), "/etc/init.d/_S83streamer stop"));
    EXPECT_TRUE(called(lab.initCalls(), "/etc/init.d/_S83streamer start"));

    lab.publishImei(861234567890123ull);
    ASSERT_TRUE(lab.waitForLog("IMEI: '861234567890123', FIRMWARE: '67841'", 5s)) << lab.programLog();
    EXPECT_TRUE(waitUntil([&] { return called(lab.initCalls(), "/etc/init.d/S79crsf-stub stop"); }, 5s));
    EXPECT_TRUE(waitUntil([&] { return !udpPortFree(9020) && !udpPortFree(9000); }, 5s));

    expectStopsOn(lab, SIGTERM);
    EXPECT_TRUE(lab.logHas("BREVLON OSK terminated"));
    for (const char* thread : {"process_status", "connect", "udp_listener_server", "udp_listener_rc",
                               "udp_listener_proxy", "udp_listener_local", "system"})
        EXPECT_TRUE(lab.logHas(std::string("thread '") + thread + "' stopped")) << thread;
}

TEST(TarvexLifecycle, ServicesItStartsCanBeStoppedBySignals)
{
    // A command of the streamer's init script records the signal mask and
    // ignored set it inherited: the streamer it starts must still stop on
    // SIGTERM and SIGINT.
    FlightLinkLab lab;
    testsupport::writeFile("/etc/init.d/_S83streamer",
                           "#!/bin/sh\ngrep -E '^Sig(Blk|Ign)' /proc/self/status >> /tmp/streamer-signals\n", 0755);
    lab.start();
    ASSERT_TRUE(lab.waitForLog("streamer restarted", 10s)) << lab.programLog();

    std::istringstream lines(testsupport::readFile("/tmp/streamer-signals"));
    std::string name, mask;
    int seen = 0;
    while (lines >> name >> mask) {
        const unsigned long long bits = std::stoull(mask, nullptr, 16);
        EXPECT_EQ(bits & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1))), 0u) << name << " " << mask;
        ++seen;
    }
    EXPECT_EQ(seen, 4) << "stop and start, each with its blocked and ignored sets";
    expectStopsOn(lab, SIGTERM);
}

TEST(TarvexLifecycle, SigintWhileWaitingForTheIdentityEndsWithCode2)
{
    FlightLinkLab lab;
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    lab.start();
    ASSERT_TRUE(lab.waitForLog("BREVLON OSK started", 10s)) << lab.programLog();

    expectStopsOn(lab, SIGINT);
}

TEST(TarvexLifecycle, SigtermWhileTheFlightControllerStreamsEndsWithCode15)
{
    Json frames = Json::array();
    frames.push_back({{"send", {{"name", "HEARTBEAT"}, {"fields", {{"type", 2}, {"autopilot", 3}}}}}});
    frames.push_back({{"send", {{"name", "ATTITUDE"}, {"fields", {{"roll", 0.5}}}}}});
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink",
                           {{"steps", {{{"repeat", 100000}, {"every_ms", 2}, {"steps", frames}}}}});
    FlightLinkLab lab;
    lab.publishImei(42);
    lab.start();
    ASSERT_TRUE(lab.waitForLog("MavlinkUart setOnReadyCallback: 30", 10s)) << lab.programLog();

    expectStopsOn(lab, SIGTERM);
    EXPECT_TRUE(lab.logHas("RecvFromFC stopped"));
}

TEST(TarvexLifecycle, SegfaultEndsWithCode11WithoutHanging)
{
    FlightLinkLab lab;
    lab.publishImei(42);
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    lab.start();
    ASSERT_TRUE(lab.waitForLog("thread 'system' started", 10s)) << lab.programLog();

    lab.program().signal(SIGSEGV);
    EXPECT_EQ(lab.program().waitExit(5s), 11) << lab.programLog();
}

TEST(TarvexLifecycle, MissingFlightControllerPortShowsTheErrorAndExitsWith15)
{
    FlightLinkLab lab(Json{{"mavSerialPath", "/tmp/no-such-port"}});
    lab.publishImei(42);
    lab.start();

    EXPECT_EQ(lab.program().waitExit(15s), 15) << lab.programLog();
    EXPECT_TRUE(lab.logHas("Error: UART open error"));
    EXPECT_STREQ(lab.record().status_str, "UART open error");
    EXPECT_STREQ(lab.record().state_str, "Halted...");
}
