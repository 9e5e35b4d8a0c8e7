/*
 * Starts and stops services through init scripts that SystemCtl::m_busybox_table maps from one-bit
 * service values. It also runs systemd commands built from a format string and a checked unit
 * name. Single-service calls go through runScript, and mask calls run it once for each set bit.
 * Lookup, length and name failures are logged; the init-script path and sendSystemdProcedure then
 * return -1, and sendSystemdFunction returns an empty execute_return.
 */
#include "tarvex/system_ctl.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// The mask loops stop at this bit, so startByMask and stopByMask never reach a bit above Hostapd.
constexpr int kHighestServiceBit = SystemCtl::Hostapd;

// The init script of `service`, or null (logged) when it has none.
const std::string* scriptOf(SystemCtl::Services service)
{
    const auto entry = SystemCtl::m_busybox_table.find(service);
    if (entry == SystemCtl::m_busybox_table.end()) {
        Logger::log(level::warn, "key 0x%x doesn't exists in m_busybox_table", static_cast<unsigned>(service));
        return nullptr;
    }
    if (entry->second.empty()) {
        Logger::log(level::warn, "key 0x%x doesn't have service name", static_cast<unsigned>(service));
        return nullptr;
    }
    return &entry->second;
}

int runScript(SystemCtl::Services service, const char* action, const char* message)
{
    const std::string* script = scriptOf(service);
    if (!script)
        return -1;

    // snprintf returns the length it needed, so a result of 255 or more means the command was cut;
    // it is then refused rather than run.
    char command[255] = {};
    const int n = std::snprintf(command, sizeof command, "%s %s", script->c_str(), action);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof command) {
        Logger::log(level::warn, "init script path too long for key 0x%x", static_cast<unsigned>(service));
        return -1;
    }
    Logger::log(level::warn, message, command);
    return execute_command(command);
}

int runByMask(int mask, int (*action)(SystemCtl::Services))
{
    // The result is that of the last set bit's action, not a combined status. A mask with no bits
    // in range returns the mask itself, so 0 gives 0.
    int result = mask;
    for (int bit = 1; bit <= kHighestServiceBit; bit <<= 1) {
        if (mask & bit)
            result = action(static_cast<SystemCtl::Services>(bit));
    }
    return result;
}

// systemd's unit-name characters; none of them means anything to the shell.
bool isUnitName(const std::string& unit)
{
    if (unit.empty())
        return false;
    for (unsigned char c : unit) {
        // Letters, digits and the characters ":-_.@" are accepted; a space or ';' causes the name
        // to be refused.
        if (!std::isalnum(c) && !std::strchr(":-_.@", c))
            return false;
    }
    return true;
}

// Builds the command into `buffer` without handing the caller's text to
// printf: the format's one "%s" becomes the unit name, "%%" a percent sign.
bool buildSystemdCommand(std::string_view format, const std::string& unit, char* buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return false;
    // The buffer is emptied first, so every later refusal leaves an empty string.
    buffer[0] = '\0';
    if (!isUnitName(unit)) {
        Logger::log(level::warn, "systemd unit name refused: %s", unit.c_str());
        return false;
    }

    std::string command;
    bool unit_placed = false;
    // Plain characters are copied, "%%" becomes '%' and the first "%s" becomes the unit name. A
    // second %s, any other conversion or a trailing lone '%' refuses the format. For example,
    // "systemctl restart %s" with the unit "ntp.service" gives "systemctl restart ntp.service".
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            command += format[i];
            continue;
        }
        const char conversion = i + 1 < format.size() ? format[i + 1] : '\0';
        if (conversion == '%') {
            command += '%';
        } else if (conversion == 's' && !unit_placed) {
            command += unit;
            unit_placed = true;
        } else {
            Logger::log(level::warn, "systemd command format refused: %.*s", static_cast<int>(format.size()),
                        format.data());
            return false;
        }
        ++i;
    }
    // The command also needs room for its terminator: a buffer of size 16 holds at most 15
    // characters.
    if (command.empty() || command.find('\0') != std::string::npos || command.size() >= size) {
        Logger::log(level::warn, "systemd command does not fit its buffer: %s", command.c_str());
        return false;
    }
    std::memcpy(buffer, command.c_str(), command.size() + 1);
    return true;
}

}  // namespace

int SystemCtl::start(Services service)
{
    return runScript(service, "start", "Starting: %s");
}

int SystemCtl::stop(Services service)
{
    return runScript(service, "stop", "Stopping: %s");
}

int SystemCtl::restart(Services service)
{
    // The stop result is ignored; restart reports only the start result.
    stop(service);
    // Give the stopped daemon time to release its ports and devices.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return start(service);
}

int SystemCtl::startByMask(int mask)
{
    return runByMask(mask, &SystemCtl::start);
}

int SystemCtl::stopByMask(int mask)
{
    return runByMask(mask, &SystemCtl::stop);
}

int SystemCtl::startApplicationServices()
{
    return startByMask(kApplicationServices);
}

int SystemCtl::stopApplicationServices()
{
    return stopByMask(kApplicationServices);
}

int SystemCtl::sendSystemdProcedure(std::string_view format, const std::string& unit, char* buffer,
                                    std::size_t size)
{
    if (!buildSystemdCommand(format, unit, buffer, size))
        return -1;
    return execute_command(buffer);
}

execute_return SystemCtl::sendSystemdFunction(std::string_view format, const std::string& unit, char* buffer,
                                              std::size_t size)
{
    if (!buildSystemdCommand(format, unit, buffer, size))
        return {};
    return execute_command_ret(buffer);
}
