/*
 * Scans an I2C bus once at construction and hands out the display or external-module controller
 * found there. The constructor's scan fills m_found through scanI2cBus, and makeCtl later picks
 * from that list. When the bus is not found or cannot be opened, no scan runs and makeCtl finds
 * nothing.
 */
#include "tarvex/i2c_manager.h"

#include <cstdio>

#include "devices/i2c_bus_access.h"
#include "tarvex/external_sim_module.h"
#include "tarvex/logger.h"
#include "tarvex/oled_screen.h"

namespace tarvex::i2c {

namespace {
constexpr int kDisplayAddress = 0x3C;
constexpr int kExternalAddresses[] = {0x3B, 0x3D};
}  // namespace

Manager::Manager(const std::string& bus)
{
    // The lambda routes the scan into this object's m_found. m_bus gets the looked-up bus number,
    // which is negative when the bus was not found.
    m_bus = detail::openCheckAndScan(bus, [this](int fd, int mode, unsigned long funcs, int first, int last) {
        return scanI2cBus(fd, mode, funcs, first, last);
    });
}

int Manager::scanI2cBus(int fd, int mode, unsigned long funcs, int first, int last)
{
    return detail::scanBus(fd, mode, funcs, first, last, m_found);
}

Ctl* Manager::makeCtl(CtlType type)
{
    Ctl* ctl = nullptr;
    // Addresses are tried in scan order and the first one matching the requested type wins;
    // nullptr is returned when none matches.
    for (int address : m_found) {
        if (type == CtlType::DISPLAY && address == kDisplayAddress) {
            Logger::log(level::info, "Using 'DISPLAY' device at: 0x%0x\n", address);
            ctl = Ssd1306CtlI::instance(m_bus, address);
            break;
        }
        if (type == CtlType::EXTERNAL && (address == kExternalAddresses[0] || address == kExternalAddresses[1])) {
            Logger::log(level::info, "Using 'EXTERNAL' device at: 0x%0x\n", address);
            ctl = ExternalModuleSIMCtlI::instance(m_bus, address);
            break;
        }
    }
    std::fflush(stdout);
    return ctl;
}

}  // namespace tarvex::i2c
