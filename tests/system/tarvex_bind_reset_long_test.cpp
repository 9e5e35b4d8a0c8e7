// sandbox: --net --preload @BIN@/tests/peers/libgpio-double.so
//
// The long hold of the bind button resets the settings to their defaults and
// leaves the client idle until it is stopped. The hold counts only connected
// ticks, and every bind logs in again, so this takes about three minutes.

#include <gtest/gtest.h>
#include <signal.h>

#include "child_process.h"
#include "flight_link_lab.h"
#include "gpio_double.h"

using namespace lab;

TEST(TarvexBindReset, HoldingTheButtonPastTheBindResetsTheSettings)
{
    auto server = Peer::udp("server", "listen", "127.0.0.1:10000", acceptingServer());
    auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
    FlightLinkLab lab(Json{{"OSK_DOMAIN", 9}});
    ASSERT_TRUE(lab.startConnected()) << lab.programLog();

    gpiodouble::setInput("gpiochip0", 37, 0);
    ASSERT_TRUE(lab.waitForLog("RESET PARAMS", 270s)) << lab.programLog();
    EXPECT_TRUE(lab.waitForStatus("On Reset", 2s));
    EXPECT_EQ(lab.record().state, 4);
    const auto settings = Json::parse(testsupport::readFile("/opt/tarvex/params.json"));
    EXPECT_EQ(settings["OSK_DOMAIN"], 0) << settings.dump();

    // Idle: no more logins, and a stop still ends it at once.
    const auto logins = withId(server->received(), 52020).size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(withId(server->received(), 52020).size(), logins);
    lab.program().signal(SIGTERM);
    EXPECT_EQ(lab.program().waitExit(5s), 15);
}
