/*
 * Drives the preloaded I2C double from the test. It finds the double's entry points by name at run
 * time, passes the bus setup through environment variables, and parses the text state files each
 * model writes under kI2cStateDir. readI2cState only sees what was last written to those files,
 * which dumpI2cState forces.
 */
#include "i2c_double_state.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

void callDouble(const char* name)
{
    // RTLD_DEFAULT searches every loaded object, the preloaded double included. ASSERT_NE returns
    // only from this helper, so callers carry on after it fails.
    auto fn = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, name));
    ASSERT_NE(fn, nullptr) << "the I2C double is not loaded (sandbox --preload libi2c-double.so)";
    fn();
}

}  // namespace

void useI2cBuses(const std::string& config)
{
    // Both variables are set before the reset, so the models built afterwards see them.
    setenv("TARVEX_I2C_STATE", kI2cStateDir, 1);
    setenv("TARVEX_I2C_BUSES", config.c_str(), 1);
    callDouble("tarvex_i2c_double_reset");
}

void dumpI2cState()
{
    callDouble("tarvex_i2c_double_dump");
}

std::string i2cStatePath(int bus, int address)
{
    char base[64];
    // For example, bus 1 and address 0x3c give "/tmp/i2c-double/i2c-1-3c"; the address always
    // takes two hex digits.
    std::snprintf(base, sizeof base, "%s/i2c-%d-%02x", kI2cStateDir, bus, address);
    return base;
}

I2cDeviceState readI2cState(int bus, int address)
{
    I2cDeviceState s;
    std::ifstream in(i2cStatePath(bus, address) + ".txt");
    // A missing file leaves present false and every field at its default.
    if (!in)
        return s;
    s.present = true;
    std::string line;
    bool ram = false;
    while (std::getline(in, line)) {
        // Every line after "ram:" belongs to the screen, whatever it holds.
        if (ram) {
            s.ram.push_back(line);
            continue;
        }
        if (line == "ram:") {
            ram = true;
            continue;
        }
        const auto colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key == "device")
            s.kind = value;
        else if (key == "attempts")
            s.attempts = std::stol(value);
        else if (key == "failing")
            s.failing = value == "yes";
        else if (key == "write") {
            // "40: 01 02 @ 1234.5" stores "40: 01 02" and 1234.5. Without " @ " the whole value is
            // stored and the time is 0.
            const auto at = value.find(" @ ");
            s.writes.push_back(value.substr(0, at));
            s.writeTimesMs.push_back(at == std::string::npos ? 0.0 : std::stod(value.substr(at + 3)));
        }
        else if (key.rfind("reg ", 0) == 0)
            s.regs[std::stoi(key.substr(4), nullptr, 16)] = std::stoi(value, nullptr, 16);
        else
            s.fields[key] = value;
    }
    return s;
}

void setI2cInputs(int bus, int address, const std::map<int, int>& regs)
{
    std::ofstream out(i2cStatePath(bus, address) + ".in");
    char line[16];
    for (const auto& [reg, value] : regs) {
        // Each register becomes one two-digit hex line, so {0x10, 5} is written as "10=05". The
        // ofstream replaces any earlier file rather than appending to it.
        std::snprintf(line, sizeof line, "%02x=%02x\n", reg, value);
        out << line;
    }
}

}  // namespace testsupport
