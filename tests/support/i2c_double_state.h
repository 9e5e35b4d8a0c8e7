#pragma once
// Test side of the I2C system-call double (tests/peers/i2c): choosing the
// simulated buses and reading what the device models hold. The test binary
// must run with "// sandbox: --preload @BIN@/tests/peers/i2c/libi2c-double.so".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Where the models keep their state files in these tests.
inline constexpr const char* kI2cStateDir = "/tmp/i2c-double";

// Sets TARVEX_I2C_BUSES (e.g. "1:3c=ssd1306,45=aw2023") and forgets every
// model built so far, so the next open of a bus starts from this
// configuration. Fails the test when the double is not loaded.
void useI2cBuses(const std::string& config);

// Writes every model's state files now.
void dumpI2cState();

struct I2cDeviceState {
    bool present = false;          // a state file exists
    std::string kind;
    long attempts = 0;             // write transfers tried, failed ones too
    bool failing = false;
    std::vector<std::string> writes;  // "RR: VV VV" or, for plain writes, "VV"
    std::vector<double> writeTimesMs;  // when each write came, CLOCK_MONOTONIC in ms
    std::map<int, int> regs;
    std::map<std::string, std::string> fields;  // other "key: value" lines
    std::vector<std::string> ram;  // the screen: 64 rows of '#' (lit) and '.'
};

I2cDeviceState readI2cState(int bus, int address);

// The base path of a model's state files (add ".txt", ".png" or ".in").
std::string i2cStatePath(int bus, int address);

// Sets registers of a model from outside ("RR=VV" lines in "<base>.in").
void setI2cInputs(int bus, int address, const std::map<int, int>& regs);

}  // namespace testsupport
