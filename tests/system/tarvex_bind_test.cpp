// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// The bind button while connected: held for six connected ticks it sends
// BREVLON_BIND with the time of the server's last heartbeat and shows
// "Binding..."; released, the binding stops.

#include <gtest/gtest.h>

#include "flight_link_lab.h"
#include "gpio_double.h"

using namespace lab;

TEST(TarvexBind, HoldingTheButtonBindsWithTheServersHeartbeatTime)
{
    // The server sends a heartbeat every 300 ms with time "1765700000123". Waiting for the client
    // to log that time guarantees the value is stored before the button is pressed.
    const Json scenario = acceptingServer({{{"heartbeat", {{"every_ms", 300}, {"time", "1765700000123"}}}}});
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", scenario);
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab;
    ASSERT_TRUE(lab.startConnected()) << lab.programLog();
    ASSERT_TRUE(lab.waitForLog("\ttime: 1765700000123", 5s)) << lab.programLog();
    // For 1.5 s with the button still released, the server must receive no message with id 8005.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(withId(server->received(), 8005).empty()) << "released: no bind";

    gpiodouble::setInput("gpiochip0", 37, 0);
    ASSERT_TRUE(lab.waitForStatus("Binding...", 8s)) << lab.programLog();
    EXPECT_TRUE(lab.logHas("BIND SEND"));
    ASSERT_TRUE(waitUntil([&] { return !withId(server->received(), 8005).empty(); }, 2s));
    // The earliest bind message is checked. It must carry component 191 and the heartbeat time as
    // the same string.
    const auto bind = withId(server->received(), 8005).front();
    EXPECT_TRUE(bind["crc_ok"].get<bool>());
    EXPECT_EQ(bind["comp"], 191);
    EXPECT_EQ(bind["fields"]["time"], "1765700000123");

    // Each bind makes the client log in again; released, it stays connected.
    gpiodouble::setInput("gpiochip0", 37, 1);
    EXPECT_TRUE(lab.waitForStatus("Connected", 5s));
    // The one-second pause lets binds already sent arrive, so the next 3 s window counts only new
    // ones.
    std::this_thread::sleep_for(1s);
    const auto binds = withId(server->received(), 8005).size();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(withId(server->received(), 8005).size(), binds) << "released: binding stopped";
    EXPECT_STREQ(lab.record().status_str, "Connected");
}

TEST(TarvexBind, ABindBeforeAnyServerHeartbeatCarriesTimeZero)
{
    // This scenario has no heartbeat step, so the client never learns a server time.
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", acceptingServer());
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab;
    ASSERT_TRUE(lab.startConnected()) << lab.programLog();

    gpiodouble::setInput("gpiochip0", 37, 0);
    ASSERT_TRUE(waitUntil([&] { return !withId(server->received(), 8005).empty(); }, 8s)) << lab.programLog();
    const auto bind = withId(server->received(), 8005).front();
    EXPECT_TRUE(bind["crc_ok"].get<bool>());
    EXPECT_EQ(bind["fields"]["time"], "0");
    EXPECT_EQ(bind["len"], 1) << "an all-zero payload is trimmed to one byte";
}
