// Modem power and reset pulses, and the identity of boards without a modem.

#include "tarvex/modem_ctl.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "tarvex/globals.h"
#include "tarvex/gpio_ctl.h"
#include "tarvex/logger.h"
#include "tarvex/shared_records.h"
#include "tarvex/whole_file.h"
#include "whole_sleep.h"

using tarvex::Logger;
using tarvex::level;

namespace {

constexpr const char* kSerialNumberPath = "/sys/firmware/devicetree/base/serial-number";
// Held for the length of every press on the modem's lines, across processes:
// a press still under way (a stopped program's power-off) is never overlapped
// by the next one (its restart's power-on).
constexpr const char* kPressLockPath = "/tmp/modem-power.lock";
constexpr long kPowerOnHighMs = 500;
constexpr long kPowerOffHighMs = 2600;

void drive(GpioCtl& line, int value)
{
    GpioResult<bool> r = line.write(value);
    if (!r.success)
        Logger::log(level::err, "%s", r.error().c_str());
}

using StopCheck = bool (*)();

bool stopped(StopCheck stopping)
{
    return stopping && stopping();
}

// Low, high for `highMs`, low again; a line that cannot be had still runs
// its whole sequence, logging each failed write. A stop seen before the key
// goes high leaves it low and returns false.
bool pulse(const GpioConfig& config, long highMs, StopCheck stopping = nullptr)
{
    GpioCtl line(config);
    line.init();
    drive(line, 0);
    constexpr long kLowMs = 500;
    constexpr long kStopSliceMs = 50;
    for (long waited = 0; waited < kLowMs; waited += kStopSliceMs) {
        if (stopped(stopping))
            return false;
        modemctl::sleepWhole(std::min(kStopSliceMs, kLowMs - waited));
    }
    if (stopped(stopping))
        return false;
    drive(line, 1);
    modemctl::sleepWhole(highMs);
    drive(line, 0);
    return true;
}

constexpr int kPressesGivenUp = -2;

// Waits for any other press to end and holds the lock until the returned
// descriptor is closed (by every process that has it); -1 when the lock
// file cannot be had, and the press goes ahead without it; kPressesGivenUp
// when `stopping` said so while another press was under way.
int lockPresses(StopCheck stopping = nullptr)
{
    const int fd = ::open(kPressLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // A stoppable wait polls, so that a stop is seen within a slice.
    const int mode = stopping ? LOCK_EX | LOCK_NB : LOCK_EX;
    for (;;) {
        if (flock(fd, mode) == 0)
            return fd;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EWOULDBLOCK && !stopped(stopping)) {
            modemctl::sleepWhole(50);
            continue;
        }
        ::close(fd);
        return error == EWOULDBLOCK ? kPressesGivenUp : -1;
    }
}

bool lockedPulse(const GpioConfig& config, long highMs, StopCheck stopping = nullptr)
{
    const int lock = lockPresses(stopping);
    if (lock == kPressesGivenUp)
        return false;
    const bool pressed = pulse(config, highMs, stopping);
    if (lock >= 0)
        ::close(lock);
    return pressed;
}

}  // namespace

namespace {

// False only when `stopping` called the press off before the key went high.
bool powerPress(bool on, StopCheck stopping)
{
    const std::optional<GpioConfig>& pin = tarvex::Globals::m_board_config.modem_pwrkey_gpio;
    if (!pin) {
        Logger::log(level::err, "Modem power pin not assigned");
        return true;
    }
    Logger::log(level::debug, "Modem power: %s", on ? "ON" : "OFF");
    return lockedPulse(*pin, on ? kPowerOnHighMs : kPowerOffHighMs, stopping);
}

}  // namespace

void ModemCtlI::setPowerState(bool on)
{
    powerPress(on, nullptr);
}

bool ModemCtlI::powerOnUnlessStopping(bool (*stopping)())
{
    return powerPress(true, stopping);
}

void ModemCtlI::startPowerOff()
{
    const std::optional<GpioConfig>& pin = tarvex::Globals::m_board_config.modem_pwrkey_gpio;
    if (!pin) {
        Logger::log(level::err, "Modem power pin not assigned");
        return;
    }
    Logger::log(level::debug, "Modem power: %s", "OFF");
    // Taken before the fork when it is free, so that the press is locked from
    // this moment on, whichever process ends first. While another press is
    // under way the presser waits for it: the stopping program never does.
    int lock = lockPresses([] { return true; });
    const pid_t presser = fork();
    if (presser == 0) {
        // Out of the stopping program's session and deaf to its stop
        // signals: nothing may cut the press short.
        setsid();
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        if (lock == kPressesGivenUp)
            lock = lockPresses();
        pulse(*pin, kPowerOffHighMs);
        _exit(0);
    }
    if (presser < 0) {
        Logger::log(level::err, "Modem power-off in the background failed: %s", std::strerror(errno));
        if (lock == kPressesGivenUp)
            lock = lockPresses();
        pulse(*pin, kPowerOffHighMs);
    }
    if (lock >= 0)
        ::close(lock);
}

void ModemCtlI::reset()
{
    const std::optional<GpioConfig>& pin = tarvex::Globals::m_board_config.modem_reset_gpio;
    if (!pin) {
        Logger::log(level::err, "Modem reset pin not assigned");
        return;
    }
    Logger::log(level::debug, "Modem reset");
    lockedPulse(*pin, 300);
}

DummyModemCtl::DummyModemCtl(const std::string& interfaceName)
{
    m_imei = 0;
    uint64_t value = get_arm_serial_number();
    if (value == 0)
        value = get_hwaddr(interfaceName.c_str());
    tarvex::ModemData data{};
    data.imei = value;
    tarvex::SharedModemData::write(data);
    m_imei = value;
}

uint64_t get_hwaddr(const char* interfaceName)
{
    ifreq ifr{};
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Logger::log(level::err, "DummyModemCtl: %s\n", std::strerror(errno));
        return 0;
    }
    std::strncpy(ifr.ifr_name, interfaceName ? interfaceName : "", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
        Logger::log(level::err, "DummyModemCtl: %s\n", std::strerror(errno));
        close(fd);
        return 0;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    Logger::log(level::debug, "hwaddr: %.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", b[0], b[1], b[2], b[3], b[4], b[5]);
    uint64_t value = 1ULL << 48;
    for (int i = 0; i < 6; ++i)
        value |= static_cast<uint64_t>(b[i]) << (8 * i);
    Logger::log(level::debug, "hwaddr value: %llu (0x%llX)", static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(value));
    close(fd);
    return value;
}

uint64_t get_arm_serial_number()
{
    std::string text;
    if (!tarvex::readWholeFile(kSerialNumberPath, text)) {
        std::fprintf(stderr, "Failed to open %s: %s\n", kSerialNumberPath, std::strerror(errno));
        return 0;
    }
    if (text.empty()) {
        std::fprintf(stderr, "Invalid file size\n");
        return 0;
    }
    // The device tree ends the value with a NUL; parsing stops there.
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\n')
        ++start;
    // Only a whole hexadecimal number counts: no digits, an overflow, or
    // anything but blanks after the digits is not a serial number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(start, &end, 16);
    const bool digits = end != start;
    while (*end == ' ' || *end == '\n')
        ++end;
    if (!digits || errno == ERANGE || *end != '\0' || *start == '-' || *start == '+') {
        std::fprintf(stderr, "Invalid serial number format: %s\n", start);
        return 0;
    }
    std::printf("Serial number (str): %s\n", start);
    std::printf("Serial number (hex, 0x%016llX)\n", value);
    std::printf("Serial number (uint64_t): %llu\n", value);
    return value;
}

unsigned hash16(unsigned a, unsigned b)
{
    const uint32_t x = static_cast<uint32_t>(a) * static_cast<uint32_t>(b);
    return (x ^ (x >> 16)) & 0xFFFFu;
}

unsigned imei_suffix_lemire(unsigned long long v)
{
    const unsigned h = hash16(static_cast<uint32_t>(v), 683);
    return hash16(static_cast<uint32_t>(h * 65537u) ^ static_cast<uint32_t>(v >> 32), 683);
}
