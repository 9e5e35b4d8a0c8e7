// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// A flight controller at fault, as the server and the init scripts see it:
// one that stops reading its port must not stall the network side or the
// stop, and one that reboots (its device gone, then back under the same
// name) is read again, on the MAVLink and the CRSF link alike.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "flight_link_lab.h"

using namespace lab;

namespace {

Json send(const std::string& name, const Json& fields)
{
    return {{"send", {{"name", name}, {"fields", fields}}}};
}

// A pseudo-terminal linked at `link` whose far side nobody ever reads: a
// flight controller that hangs with its port open.
class DeafPort {
public:
    explicit DeafPort(const std::string& link) : m_link(link)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(m_master, 0);
        ::grantpt(m_master);
        ::unlockpt(m_master);
        ::unlink(link.c_str());
        EXPECT_EQ(::symlink(::ptsname(m_master), link.c_str()), 0);
    }
    ~DeafPort()
    {
        ::close(m_master);
        ::unlink(m_link.c_str());
    }

private:
    int m_master = -1;
    std::string m_link;
};

// A ground station that sends COMMAND_LONG 400 to the flight controller in
// bursts of a hundred every 10 ms until `enough` exists (30 s at most), then
// goes on with `then`.
std::unique_ptr<Peer> floodingStation(const std::string& enough, const Json& then)
{
    ::unlink(enough.c_str());  // an earlier case's
    const Json command = send("COMMAND_LONG", {{"targetSystem", 1}, {"targetComponent", 1}, {"command", 400}});
    const Json burst = Json::array({{{"repeat", 100}, {"steps", Json::array({command})}}});
    Json steps = Json::array({{{"repeat", 3000}, {"every_ms", 10}, {"until_file", enough}, {"steps", burst}}});
    for (const Json& step : then)
        steps.push_back(step);
    return Peer::udp("ground", "connect", "127.0.0.1:9020", {{"steps", steps}});
}

}  // namespace

TEST(TarvexSerialFaults, FlightControllerThatStopsReadingStallsNeitherTheServerNorTheStop)
{
    const Json server_scenario = acceptingServer(
        {{{"wait_file", "/tmp/flood-done"}},
         {{"wait_ms", 500}},
         send("PARAM_REQUEST_READ", {{"targetSystem", 1}, {"targetComponent", 191}, {"paramIndex", 1}})});
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", server_scenario);
    DeafPort fc("/tmp/fc-mavlink");
    FlightLinkLab lab;
    ASSERT_TRUE(lab.startConnected()) << lab.programLog();

    // Everything the ground station sends goes on to the flight controller,
    // which takes nothing: its port fills once some tens of kilobytes went
    // in. How many of the station's datagrams that takes depends on how many
    // the program's socket drops (a sanitizer build under load reads a few
    // hundred of each thousand), so the flood goes on until the dropped
    // writes are reported.
    auto station = floodingStation("/tmp/port-full", {{{"touch", "/tmp/flood-done"}}});
    ASSERT_TRUE(lab.waitForLog("does not take what is written", 30s)) << "dropped frames are reported";
    testsupport::writeFile("/tmp/port-full", "");

    ASSERT_TRUE(waitUntil([] { return ::access("/tmp/flood-done", F_OK) == 0; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return !withId(server->received(), 22).empty(); }, 5s))
        << "the server's parameter request went unanswered";
    EXPECT_STREQ(lab.record().status_str, "Connected");

    const auto stop = std::chrono::steady_clock::now();
    lab.program().signal(SIGTERM);
    EXPECT_EQ(lab.program().waitExit(2s), 15) << lab.programLog().substr(0, 4000);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
    EXPECT_STREQ(lab.record().state_str, "Halted...");
}

// A flight controller that stalls long enough for the program's writes to
// time out, then reads again: every frame it reads afterwards is whole. A
// frame given up part-way and followed by the next one reads as a bad CRC.
TEST(TarvexSerialFaults, FlightControllerThatStallsAndResumesReadsOnlyWholeFrames)
{
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", acceptingServer());
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink",
                           {{"steps", {{{"reading", false}}, {{"wait_file", "/tmp/stall-over"}}, {{"reading", true}}}}});
    FlightLinkLab lab;
    ASSERT_TRUE(lab.startConnected()) << lab.programLog();

    // The ground station's commands go on to the flight controller: a flood
    // fills its port (until the dropped writes are reported, as above), then,
    // once it reads again, a command every 20 ms.
    const Json after = send("COMMAND_LONG", {{"targetSystem", 1}, {"targetComponent", 1}, {"command", 401}});
    auto station = floodingStation(
        "/tmp/port-full", {{{"wait_file", "/tmp/stall-over"}},
                           {{"repeat", 30}, {"every_ms", 20}, {"steps", Json::array({after})}}});

    ASSERT_TRUE(lab.waitForLog("does not take what is written", 30s)) << lab.programLog();
    std::this_thread::sleep_for(500ms);  // writes keep running into the time-out
    testsupport::writeFile("/tmp/port-full", "");
    testsupport::writeFile("/tmp/stall-over", "");

    auto commands401 = [&] {
        std::size_t n = 0;
        for (const Json& frame : withId(fc->received(), 76))
            n += frame.value("fields", Json::object()).value("command", 0) == 401;
        return n;
    };
    // These come after all that waited in the port, the frame cut by the stall
    // among it; on a loaded machine some may still run into the time-out.
    ASSERT_TRUE(waitUntil([&] { return commands401() >= 5; }, 15s)) << commands401() << " commands after the stall";
    std::size_t whole = 0;
    std::vector<std::string> broken;
    for (const Json& frame : fc->received()) {
        if (frame.value("crc_ok", false) == true)
            ++whole;
        else
            broken.push_back(frame["hex"]);
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " frames with a bad CRC (of " << whole + broken.size()
                                << "), the first " << broken.front();
}

TEST(TarvexSerialFaults, FlightControllerThatRebootsIsReadAgainUnderTheSameName)
{
    struct Case {
        const char* mode;
        const char* link;
        Json frame;  // one frame of the flight controller that reaches the server as ATTITUDE
    };
    const Case cases[] = {
        {"mavlink", "/tmp/fc-mavlink", send("ATTITUDE", {{"roll", 0.5}})},
        // attitude: pitch 0.1 rad, roll -0.2 rad, yaw 0.3 rad
        {"crsf", "/tmp/fc-crsf", {{"crsf", {{"type", 0x1E}, {"payload", "03e8f8300bb8"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string mode = c.mode;
        const Json streaming = {{"steps", {{{"repeat", 100000}, {"every_ms", 50}, {"steps", {c.frame}}}}}};
        auto server = Peer::udp("server", "listen", "127.0.0.1:10000", acceptingServer());
        std::unique_ptr<Peer> mavlink_fc =
            Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", mode == "mavlink" ? streaming : Json::object());
        std::unique_ptr<Peer> crsf_fc;
        Json settings = Json::object();
        if (mode == "crsf") {
            crsf_fc = Peer::serial("crsf", "/tmp/fc-crsf", "crsf", streaming);
            settings = {{"crsfSerialPath", "/tmp/fc-crsf"}, {"crsfBaud", 420000}};
        }
        FlightLinkLab lab(settings);
        ASSERT_TRUE(lab.startConnected()) << lab.programLog();
        ASSERT_TRUE(waitUntil([&] { return !withId(server->received(), 30).empty(); }, 5s)) << lab.programLog();

        // The controller resets: its device goes away...
        std::unique_ptr<Peer>& rebooting = mode == "mavlink" ? mavlink_fc : crsf_fc;
        rebooting.reset();
        const std::string read_error = mode == "mavlink" ? "MavlinkUart Read error" : "CRSFUart Read error";
        ASSERT_TRUE(lab.waitForLog(read_error, 5s)) << lab.programLog();
        ::unlink(c.link);
        std::this_thread::sleep_for(1500ms);  // a reset takes its time; nothing may be read meanwhile
        const std::size_t before = withId(server->received(), 30).size();

        // ...and comes back under the same name.
        rebooting = Peer::serial(mode == "mavlink" ? "fc2" : "crsf2", c.link, mode, streaming);
        EXPECT_TRUE(waitUntil([&] { return withId(server->received(), 30).size() >= before + 3; }, 5s))
            << lab.programLog().substr(0, 4000);
        EXPECT_TRUE(lab.logHas("'" + std::string(c.link) + "' is open again"));
        EXPECT_STREQ(lab.record().status_str, "Connected");
    }
}
