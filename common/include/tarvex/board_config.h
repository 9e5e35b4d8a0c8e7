#pragma once
// Compiled-in hardware profiles of the supported boards. The live profile is
// tarvex::Globals::m_board_config; the getters build a fresh record per call.

#include <optional>
#include <string>

enum class GpioDirection : int { INPUT = 1, OUTPUT = 2 };

// One GPIO line of a board.
struct GpioConfig {
    std::string consumer;  // label given to the GPIO character device
    std::string chip;      // chip name, such as "gpiochip0"
    int line = 0;          // line offset on that chip
    GpioDirection direction = GpioDirection::INPUT;

    // "gpio: <chip>, line: <line>, consumer: <consumer>", at most 254 characters.
    std::string str() const;

    bool operator==(const GpioConfig&) const = default;
};

namespace tarvex {

struct BoardConfig {
    std::string i2c_bus;                  // bus number or adapter name of the status devices
    std::string mav_uart;                 // flight controller's MAVLink serial device
    std::optional<std::string> crsf_uart; // absent on boards without a CRSF port
    std::optional<GpioConfig> bind_gpio;
    std::optional<GpioConfig> modem_pwrkey_gpio;
    std::optional<GpioConfig> modem_reset_gpio;
    std::optional<GpioConfig> led_eth_gpio;
    std::optional<GpioConfig> led_mipi_gpio;
    std::string net_iface;                // uplink network interface
    int modem_type = 0;                   // kModemQmi or kModemNone
    std::string qmi_device;               // empty without a modem
    std::string at_port;                  // empty without a modem
    bool local_update = false;            // firmware comes from a local image

    static constexpr int kModemQmi = 0;
    static constexpr int kModemNone = 254;

    bool operator==(const BoardConfig&) const = default;
};

namespace BoardConfigs {
BoardConfig getAllwinnerV3sBrevlonOskConfig();  // the profile the system runs with
BoardConfig getRockchipRV1106BrevlonOskIIConfig();
BoardConfig getRockchipRV1106LuckfoxPicoUltraWConfig();
BoardConfig getBroadcomBCM2711RaspberryPi4Config();
BoardConfig getBroadcomBCM2712RaspberryPi5Config();  // same as the Raspberry Pi 4
BoardConfig getCustomConfig();
}  // namespace BoardConfigs

}  // namespace tarvex
