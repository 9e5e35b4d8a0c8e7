/*
 * Builds the fixed hardware profile of each supported board: I2C bus, serial ports, GPIO lines,
 * network interface and modem. Each profile starts from a default BoardConfig and sets only the
 * fields its board uses; the rest keep their defaults. The Raspberry Pi 5 profile is the Pi 4 one
 * unchanged.
 */
#include "tarvex/board_config.h"

namespace tarvex::BoardConfigs {

namespace {
// The argument order here (chip, line, consumer, direction) differs from the aggregate's order,
// which puts the consumer first.
GpioConfig gpio(const char* chip, int line, const char* consumer, GpioDirection direction)
{
    return GpioConfig{consumer, chip, line, direction};
}
}  // namespace

// gcc 12 at -O3 reports overlapping copies inside std::string when a short
// literal is assigned to a fresh string, a known false positive of its
// -Wrestrict; the profiles below do nothing else with their strings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

// Of these profiles only this one sets local_update; it has no CRSF port.
BoardConfig getAllwinnerV3sBrevlonOskConfig()
{
    BoardConfig c;
    c.i2c_bus = "0";
    c.mav_uart = "/dev/ttyS2";
    c.bind_gpio = gpio("gpiochip0", 37, "bind", GpioDirection::INPUT);
    c.net_iface = "wwan0";
    // QMI profiles name the modem's control node and its AT command port; kModemNone profiles
    // leave both at their defaults.
    c.modem_type = BoardConfig::kModemQmi;
    c.qmi_device = "/dev/cdc-wdm0";
    c.at_port = "/dev/ttyUSB2";
    c.local_update = true;
    return c;
}

// Adds GPIO outputs for the modem's power key and reset and for two LEDs; the MIPI LED is on
// gpiochip0, while the other lines are on gpiochip1.
BoardConfig getRockchipRV1106BrevlonOskIIConfig()
{
    BoardConfig c;
    c.i2c_bus = "1";
    c.mav_uart = "/dev/ttyS1";
    c.crsf_uart = "/dev/ttyS5";
    c.bind_gpio = gpio("gpiochip1", 24, "bind", GpioDirection::INPUT);
    c.modem_pwrkey_gpio = gpio("gpiochip1", 8, "lte-pwrkey", GpioDirection::OUTPUT);
    c.modem_reset_gpio = gpio("gpiochip1", 9, "lte-reset", GpioDirection::OUTPUT);
    c.led_eth_gpio = gpio("gpiochip1", 26, "led-eth", GpioDirection::OUTPUT);
    c.led_mipi_gpio = gpio("gpiochip0", 5, "led-mipi", GpioDirection::OUTPUT);
    c.net_iface = "wwan0";
    c.modem_type = BoardConfig::kModemQmi;
    c.qmi_device = "/dev/cdc-wdm0";
    c.at_port = "/dev/ttyUSB2";
    return c;
}

// Boards without a modem use wired Ethernet and define no GPIO lines.
BoardConfig getRockchipRV1106LuckfoxPicoUltraWConfig()
{
    BoardConfig c;
    c.i2c_bus = "2";
    c.mav_uart = "/dev/ttyS3";
    c.crsf_uart = "/dev/ttyS4";
    c.net_iface = "eth0";
    c.modem_type = BoardConfig::kModemNone;
    return c;
}

BoardConfig getBroadcomBCM2711RaspberryPi4Config()
{
    BoardConfig c;
    c.i2c_bus = "2";
    c.mav_uart = "/dev/ttyAMA2";
    c.crsf_uart = "/dev/ttyAMA3";
    c.net_iface = "eth0";
    c.modem_type = BoardConfig::kModemNone;
    return c;
}

BoardConfig getBroadcomBCM2712RaspberryPi5Config()
{
    return getBroadcomBCM2711RaspberryPi4Config();
}

// A profile for a generic machine, using a PCI-named Ethernet interface and no modem.
BoardConfig getCustomConfig()
{
    BoardConfig c;
    c.i2c_bus = "0";
    c.mav_uart = "/dev/ttyS1";
    c.crsf_uart = "/dev/ttyS3";
    c.net_iface = "enp4s0";
    c.modem_type = BoardConfig::kModemNone;
    return c;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tarvex::BoardConfigs
