/*
 * Finds an RGB LED controller on an I2C bus and drives it. The constructor scans the bus into
 * m_found, and make_ctl builds a controller for the first address one of the two chip classes
 * answers to, falling back to DummyRGBLed. Both chip classes open their device through CtlI, set
 * the chip up in the constructor and call shutdown from the destructor.
 */
#include "tarvex/rgb_led.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "devices/i2c_bus_access.h"
#include "tarvex/logger.h"

extern "C" {
#include <i2c/smbus.h>
}

using tarvex::level;
using tarvex::Logger;

// ---- RGBLedI2C

RGBLedI2C::CtlI::CtlI(int bus, int address) : m_address(address)
{
    m_descriptor = tarvex::i2c::detail::openDevice(bus, address, m_path, "CtlI");
}

RGBLedI2C::CtlI::~CtlI()
{
    tarvex::i2c::detail::closeDevice(m_descriptor);
}

RGBLedI2C::RGBLedI2C(const std::string& bus)
{
    m_bus = tarvex::i2c::detail::openCheckAndScan(bus, [this](int fd, int mode, unsigned long funcs, int first,
                                                              int last) {
        return scan_i2c_bus(fd, mode, funcs, first, last);
    });
}

int RGBLedI2C::scan_i2c_bus(int fd, int mode, unsigned long funcs, int first, int last)
{
    return tarvex::i2c::detail::scanBus(fd, mode, funcs, first, last, m_found);
}

std::shared_ptr<RGBLedI2C::CtlI> RGBLedI2C::make_ctl()
{
    std::shared_ptr<CtlI> ctl;
    for (int address : m_found) {
        // 0x38 or 0x39 selects NCP5623 and 0x45 selects AW2023DNR. An empty list, left by a failed
        // lookup or open, leads to the dummy.
        if (address == 0x38 || address == 0x39) {
            Logger::log(level::info, "Using NCP5623 RGB LED controller: 0x%0x\n", address);
            ctl = std::make_shared<NCP5623>(m_bus, address);
            break;
        }
        if (address == 0x45) {
            Logger::log(level::info, "Using AW2023DNR RGB LED controller: 0x%0x\n", address);
            ctl = std::make_shared<AW2023DNR>(m_bus, address);
            break;
        }
    }
    if (!ctl) {
        Logger::log(level::info, "RGB LED controller not found... Using Dummy\n");
        ctl = std::make_shared<DummyRGBLed>(m_bus);
    }
    std::fflush(stdout);
    return ctl;
}

// ---- NCP5623

namespace {

// Current register value for each requested step 0..30.
constexpr uint8_t kNcpCurrent[31] = {0,  4,  17, 22, 24, 25, 26, 27, 28, 28, 28, 28, 29, 29, 29, 29,
                                     29, 29, 29, 29, 29, 30, 30, 30, 30, 30, 30, 30, 30, 30, 31};
// Register numbers share the single command byte with the value and take its top three bits.
constexpr uint8_t kNcpShutdown = 0, kNcpCurrentReg = 1, kNcpFirstPwm = 2;

}  // namespace

NCP5623::NCP5623(int bus, int address) : CtlI(bus, address)
{
    // The PWM channels are left as the chip holds them.
    writeReg(kNcpCurrentReg, kNcpCurrent[1]);
}

NCP5623::~NCP5623()
{
    NCP5623::shutdown();
}

bool NCP5623::writeReg(uint8_t reg, uint8_t value)
{
    if (!m_enabled)
        return false;
    // The register goes in bits 7..5 and the value is cut to five bits. For example, register 2
    // with 31 gives 0x5F, and a value of 32 becomes 0.
    const uint8_t byte = static_cast<uint8_t>((reg << 5) | (value & 0x1F));
    if (::write(m_descriptor, &byte, 1) != 1) {
        // After one failed write, every later writeReg returns false without touching the bus, and
        // that includes the shutdown from the destructor.
        m_enabled = false;
        std::perror("Failed to write to the i2c bus");
        return false;
    }
    return true;
}

void NCP5623::setChannel(uint8_t channel, uint8_t value)
{
    // PWM channels 0, 1 and 2 are registers 2, 3 and 4.
    writeReg(static_cast<uint8_t>(channel + kNcpFirstPwm), value);
}

void NCP5623::setCurrent(uint8_t current)
{
    // Steps above 30 are clamped to the last entry of kNcpCurrent.
    writeReg(kNcpCurrentReg, kNcpCurrent[std::min<uint8_t>(current, 30)]);
}

void NCP5623::begin()
{
    setCurrent(1);
    setColor(0, 0, 0);
}

// These are the channel numbers that setRed, setGreen and setBlue pass to setChannel.
void NCP5623::mapColors(uint8_t red, uint8_t green, uint8_t blue)
{
    m_red = red;
    m_green = green;
    m_blue = blue;
}

void NCP5623::setColor(uint8_t r, uint8_t g, uint8_t b)
{
    setRed(r);
    setGreen(g);
    setBlue(b);
}

void NCP5623::setRed(uint8_t value)
{
    // Eight-bit colour becomes five-bit PWM by dropping the low three bits, so 255 gives 31 and 7
    // gives 0.
    setChannel(m_red, value >> 3);
}

void NCP5623::setGreen(uint8_t value)
{
    setChannel(m_green, value >> 3);
}

void NCP5623::setBlue(uint8_t value)
{
    setChannel(m_blue, value >> 3);
}

void NCP5623::shutdown()
{
    writeReg(kNcpShutdown, 0);
}

// ---- AW2023DNR

namespace {

enum : uint8_t {
    kAwReset = 0x00,       // 0x55 resets the chip
    kAwGlobalCtl = 0x01,   // 0x01 enables, 0x00 standby
    kAwCurrentRange = 0x04,
    kAwLedEnable = 0x30,   // one bit per channel
    kAwCurrent0 = 0x34,    // channel currents 0x34-0x36
    kAwCurrent1 = 0x35,
    kAwCurrent2 = 0x36,
};

}  // namespace

AW2023DNR::AW2023DNR(int bus, int address) : CtlI(bus, address)
{
    // The reset comes first. The chip is then enabled and all three channels are switched on with
    // their currents before the colour is zeroed.
    write(kAwReset, 0x55);
    write(kAwGlobalCtl, 0x01);
    write(kAwCurrentRange, 0x03);
    write(kAwLedEnable, 0x07);
    write(kAwCurrent0, 0xBF);
    write(kAwCurrent1, 0xBF);
    write(kAwCurrent2, 0xBF);
    AW2023DNR::setColor(0, 0, 0);
}

AW2023DNR::~AW2023DNR()
{
    AW2023DNR::shutdown();
}

void AW2023DNR::write(uint8_t reg, uint8_t value)
{
    // A lost write shows as a wrong colour until the next pattern; nothing
    // here could do better.
    i2c_smbus_write_byte_data(m_descriptor, reg, value);
}

void AW2023DNR::setColor(uint8_t r, uint8_t g, uint8_t b)
{
    // Here m_red, m_green and m_blue are used as register addresses and take the full eight-bit
    // value.
    write(m_red, r);
    write(m_green, g);
    write(m_blue, b);
}

void AW2023DNR::setRed(uint8_t value)
{
    write(m_red, value);
}

void AW2023DNR::setGreen(uint8_t value)
{
    write(m_green, value);
}

void AW2023DNR::setBlue(uint8_t value)
{
    write(m_blue, value);
}

void AW2023DNR::shutdown()
{
    // Standby and channel disable come before the colour and currents are zeroed, and the reset
    // write goes last.
    write(kAwGlobalCtl, 0);
    write(kAwLedEnable, 0);
    setColor(0, 0, 0);
    write(kAwCurrent0, 0);
    write(kAwCurrent1, 0);
    write(kAwCurrent2, 0);
    write(kAwReset, 0x55);
}

// ---- DummyRGBLed

void DummyRGBLed::setColor(uint8_t, uint8_t, uint8_t)
{
    std::fflush(stdout);
}

void DummyRGBLed::shutdown()
{
    std::printf("DummyRGBLed shutting down\n");
}
