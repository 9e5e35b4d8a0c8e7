/*
 * Checks every board profile getter in tarvex::BoardConfigs against a record built here field by
 * field. The helpers in and out take the chip first but fill GpioConfig in its own order:
 * consumer, chip, line, direction. Each field is compared on its own before operator== is checked,
 * so a failure names the field and the board.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tarvex/board_config.h"

using tarvex::BoardConfig;
namespace BoardConfigs = tarvex::BoardConfigs;

namespace {

// The arguments are reordered here: GpioConfig's initializer takes the consumer name first and the
// chip second.
GpioConfig in(const char* chip, int line, const char* consumer)
{
    return {consumer, chip, line, GpioDirection::INPUT};
}

GpioConfig out(const char* chip, int line, const char* consumer)
{
    return {consumer, chip, line, GpioDirection::OUTPUT};
}

BoardConfig allwinnerV3s()
{
    BoardConfig c;
    c.i2c_bus = "0";
    c.mav_uart = "/dev/ttyS2";
    c.bind_gpio = in("gpiochip0", 37, "bind");
    c.net_iface = "wwan0";
    // The two modem boards use modem_type 0, and of the expected records only the V3s sets
    // local_update.
    c.modem_type = 0;
    c.qmi_device = "/dev/cdc-wdm0";
    c.at_port = "/dev/ttyUSB2";
    c.local_update = true;
    return c;
}

BoardConfig rockchipOskII()
{
    BoardConfig c;
    c.i2c_bus = "1";
    c.mav_uart = "/dev/ttyS1";
    c.crsf_uart = "/dev/ttyS5";
    c.bind_gpio = in("gpiochip1", 24, "bind");
    // Only this profile names the power-key and reset lines, which are the lines the uplink tests
    // drive.
    c.modem_pwrkey_gpio = out("gpiochip1", 8, "lte-pwrkey");
    c.modem_reset_gpio = out("gpiochip1", 9, "lte-reset");
    c.led_eth_gpio = out("gpiochip1", 26, "led-eth");
    c.led_mipi_gpio = out("gpiochip0", 5, "led-mipi");
    c.net_iface = "wwan0";
    c.modem_type = 0;
    c.qmi_device = "/dev/cdc-wdm0";
    c.at_port = "/dev/ttyUSB2";
    return c;
}

// Boards without a modem use modem_type 254 and leave every GPIO line, the QMI device and the AT
// port at their defaults.
BoardConfig withoutModem(const char* i2c, const char* mav, const char* crsf, const char* iface)
{
    BoardConfig c;
    c.i2c_bus = i2c;
    c.mav_uart = mav;
    c.crsf_uart = crsf;
    c.net_iface = iface;
    c.modem_type = 254;
    return c;
}

struct ProfileCase {
    const char* board;
    std::function<BoardConfig()> getter;
    BoardConfig expected;
};

}  // namespace

TEST(BoardProfiles, EachBoardHasItsDevicesLinesAndModem)
{
    const ProfileCase cases[] = {
        {"Allwinner V3s", BoardConfigs::getAllwinnerV3sBrevlonOskConfig, allwinnerV3s()},
        {"Rockchip RV1106 (II)", BoardConfigs::getRockchipRV1106BrevlonOskIIConfig, rockchipOskII()},
        {"Luckfox Pico Ultra W", BoardConfigs::getRockchipRV1106LuckfoxPicoUltraWConfig,
         withoutModem("2", "/dev/ttyS3", "/dev/ttyS4", "eth0")},
        {"Raspberry Pi 4", BoardConfigs::getBroadcomBCM2711RaspberryPi4Config,
         withoutModem("2", "/dev/ttyAMA2", "/dev/ttyAMA3", "eth0")},
        {"Raspberry Pi 5", BoardConfigs::getBroadcomBCM2712RaspberryPi5Config,
         withoutModem("2", "/dev/ttyAMA2", "/dev/ttyAMA3", "eth0")},
        {"custom", BoardConfigs::getCustomConfig, withoutModem("0", "/dev/ttyS1", "/dev/ttyS3", "enp4s0")},
    };
    for (const auto& c : cases) {
        // Names the board in every failure message from this iteration.
        SCOPED_TRACE(c.board);
        const BoardConfig got = c.getter();
        EXPECT_EQ(got.i2c_bus, c.expected.i2c_bus);
        EXPECT_EQ(got.mav_uart, c.expected.mav_uart);
        EXPECT_EQ(got.crsf_uart, c.expected.crsf_uart);
        EXPECT_EQ(got.bind_gpio, c.expected.bind_gpio);
        EXPECT_EQ(got.modem_pwrkey_gpio, c.expected.modem_pwrkey_gpio);
        EXPECT_EQ(got.modem_reset_gpio, c.expected.modem_reset_gpio);
        EXPECT_EQ(got.led_eth_gpio, c.expected.led_eth_gpio);
        EXPECT_EQ(got.led_mipi_gpio, c.expected.led_mipi_gpio);
        EXPECT_EQ(got.net_iface, c.expected.net_iface);
        EXPECT_EQ(got.modem_type, c.expected.modem_type);
        EXPECT_EQ(got.qmi_device, c.expected.qmi_device);
        EXPECT_EQ(got.at_port, c.expected.at_port);
        EXPECT_EQ(got.local_update, c.expected.local_update);
        // Equality also covers any field that is not compared one by one above.
        EXPECT_TRUE(got == c.expected);
    }
}

// The running system's board: readers asking for a CRSF port or the modem's
// power lines must find none.
TEST(BoardProfiles, V3sHasABindButtonButNoCrsfPortAndNoModemPowerLines)
{
    const BoardConfig v3s = BoardConfigs::getAllwinnerV3sBrevlonOskConfig();
    EXPECT_FALSE(v3s.crsf_uart.has_value());
    ASSERT_TRUE(v3s.bind_gpio.has_value());
    EXPECT_EQ(v3s.bind_gpio->direction, GpioDirection::INPUT);
    // Pins the enum's numbers: INPUT is 1 and OUTPUT 2.
    EXPECT_EQ(static_cast<int>(v3s.bind_gpio->direction), 1);
    EXPECT_FALSE(v3s.modem_pwrkey_gpio.has_value());
    EXPECT_FALSE(v3s.modem_reset_gpio.has_value());
    EXPECT_EQ(static_cast<int>(GpioDirection::OUTPUT), 2);
}

TEST(BoardProfiles, RaspberryPi5IsTheRaspberryPi4Profile)
{
    // Compared through operator==, so every field of the two profiles must match.
    EXPECT_TRUE(BoardConfigs::getBroadcomBCM2712RaspberryPi5Config() ==
                BoardConfigs::getBroadcomBCM2711RaspberryPi4Config());
}

TEST(BoardProfiles, EveryCallBuildsAFreshRecord)
{
    BoardConfig first = BoardConfigs::getAllwinnerV3sBrevlonOskConfig();
    first.mav_uart = "/dev/changed";
    first.bind_gpio.reset();
    // Changing a returned record must not change what the next call returns.
    EXPECT_TRUE(BoardConfigs::getAllwinnerV3sBrevlonOskConfig() == allwinnerV3s());
}
