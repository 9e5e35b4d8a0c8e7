// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// Settings of the wrong JSON type (the server's settings are merged into the
// file): each reads as its default with one error line naming it, the file
// keeps the value, and the flight link comes up and stays up.

#include <gtest/gtest.h>

#include <chrono>

#include "flight_link_lab.h"

using namespace lab;

namespace {

constexpr int kRcOverride = 70;

// A raw RC datagram of the streamer: ten channels of 1500.
std::vector<unsigned char> rawChannels()
{
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 10; ++i) {
        bytes.push_back(static_cast<unsigned char>(1500 & 0xFF));
        bytes.push_back(static_cast<unsigned char>(1500 >> 8));
    }
    return bytes;
}

std::vector<Json> crsfOfType(const Peer& peer, int type)
{
    std::vector<Json> found;
    for (const auto& record : peer.received())
        if (record.value("type", -1) == type)
            found.push_back(record);
    return found;
}

}  // namespace

TEST(TarvexWrongSettings, ValueOfTheWrongTypeReadsAsItsDefaultAndTheLinkRuns)
{
    struct Case {
        const char* name;
        Json settings;
        const char* error_line;
    };
    const Case cases[] = {
        {"log level as text", {{"loggerSettings", {{"logLevel", "info"}}}},
         "Setting 'logLevel' is a string, not a number: using its default"},
        {"CRSF mode as number", {{"crsfMode", 1}, {"crsfSerialPath", "/tmp/fc-crsf"}, {"crsfBaud", 420000}},
         "Setting 'crsfMode' is a number, not a string: using its default"},
        {"RC channel as text", {{"externalModuleSettings", {{"rc_channel_override", "3"}}}},
         "Setting 'rc_channel_override' is a string, not a number: using its default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Peer::udp("server", "listen", "127.0.0.1:10000", acceptingServer());
        auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
        auto crsf = Peer::serial("crsf", "/tmp/fc-crsf", "crsf", Json::object());
        FlightLinkLab lab(c.settings);
        const std::string stored = testsupport::readFile("/opt/tarvex/params.json");
        ASSERT_TRUE(lab.startConnected()) << lab.programLog();

        // Stick input on both links, twice: the joystick thread lives on.
        for (int i = 1; i <= 2; ++i) {
            sendDatagram("127.0.0.1", 9000, rawChannels());
            EXPECT_TRUE(waitUntil([&] { return withId(fc->received(), kRcOverride).size() >= std::size_t(i); }, 3s))
                << lab.programLog();
        }
        if (c.settings.contains("crsfSerialPath")) {
            // Heartbeats to the default mode's address (TX: 0xEE).
            ASSERT_TRUE(waitUntil([&] { return !crsfOfType(*crsf, 0x0B).empty(); }, 3s));
            EXPECT_EQ(crsfOfType(*crsf, 0x0B).back()["hex"], "ee040b0000b6");
        }
        EXPECT_TRUE(lab.waitForLog(c.error_line, 3s)) << lab.programLog();
        std::this_thread::sleep_for(500ms);
        EXPECT_STREQ(lab.record().status_str, "Connected");
        EXPECT_TRUE(lab.program().running());
        EXPECT_FALSE(lab.logHas("exception")) << lab.programLog();
        EXPECT_EQ(testsupport::readFile("/opt/tarvex/params.json"), stored) << "the file keeps the value";
    }
}
