/*
 * Opens I2C bus devices and scans them in the manner of i2cdetect. lookupAndOpen resolves a bus
 * argument, opens the device and fetches the adapter's functionality bits, which scanBus then uses
 * to choose or skip probes; openDevice opens a bus and selects one slave address for later
 * transfers. Failures are printed to stderr.
 */
#include "devices/i2c_bus_access.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "i2cbusses.h"

extern "C" {
#include <i2c/smbus.h>
}

namespace tarvex::i2c::detail {

int openDevice(int bus, int address, char (&path)[20], const char* tag)
{
    int fd = open_i2c_dev(bus, path, sizeof path, 0);
    if (fd < 0) {
        std::fprintf(stderr, "Error: Could not open i2c device: %s\n (on %s)", std::strerror(errno), tag);
        return -1;
    }
    // A failed address selection is only printed; the open descriptor is still returned.
    if (set_slave_addr(fd, address, 0) < 0)
        std::fprintf(stderr, "Error: Could not set address to 0x%02x: %s (on %s)\n", static_cast<unsigned>(address),
                     std::strerror(errno), tag);
    return fd;
}

void closeDevice(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // fd is set to -1, so a second call does nothing.
    fd = -1;
}

int lookupAndOpen(const std::string& arg, int& bus, unsigned long& funcs)
{
    bus = lookup_i2c_bus(arg.c_str());
    if (bus < 0) {
        std::fprintf(stderr, "Error: Could not found i2c device with arg: %s\n", arg.c_str());
        return -1;
    }
    char path[20];
    int fd = open_i2c_dev(bus, path, sizeof path, 0);
    if (fd < 0) {
        std::fprintf(stderr, "Error: Could not open i2c device: %s\n", std::strerror(errno));
        return -1;
    }
    if (ioctl(fd, I2C_FUNCS, &funcs) < 0) {
        std::fprintf(stderr, "Error: Could not get the adapter functionality matrix: %s\n", std::strerror(errno));
        closeDevice(fd);
        return -1;
    }
    // At least one of the two probe commands must be available, or no address could be tested.
    if (!(funcs & (I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE))) {
        std::fputs("Error: Bus doesn't support detection commands\n", stderr);
        closeDevice(fd);
        return -1;
    }
    if (!(funcs & I2C_FUNC_SMBUS_QUICK))
        std::fputs("Warning: Can't use SMBus Quick Write command, will skip some addresses\n", stderr);
    if (!(funcs & I2C_FUNC_SMBUS_READ_BYTE))
        std::fputs("Warning: Can't use SMBus Receive Byte command, will skip some addresses\n", stderr);
    std::printf("i2c path: %s\n", path);
    return fd;
}

namespace {

enum class Probe { QuickWrite, ReceiveByte };

// EEPROMs (0x50-0x5F) and some write-only chips (0x30-0x37) can be corrupted
// or locked by a quick write; a read is the safe probe there.
Probe probeFor(int mode, int address)
{
    // Mode 1 forces quick writes and mode 2 forces reads; any other mode picks the probe per
    // address.
    if (mode == 1)
        return Probe::QuickWrite;
    if (mode == 2)
        return Probe::ReceiveByte;
    if ((address >= 0x30 && address <= 0x37) || (address >= 0x50 && address <= 0x5F))
        return Probe::ReceiveByte;
    return Probe::QuickWrite;
}

}  // namespace

int scanBus(int fd, int mode, unsigned long funcs, int first, int last, std::vector<int>& found)
{
    if (fd < 0)
        return -1;
    std::printf("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n");
    // found holds only this scan's answers; with an invalid fd it was left untouched above.
    found.clear();
    // Eight rows of sixteen cover addresses 0x00 to 0x7F; each cell is blank for a skipped
    // address, UU when the address is busy, ER on another selection error, -- when the probe got
    // no answer, and the address in hex when it did.
    for (int row = 0; row < 128; row += 16) {
        std::printf("%02x: ", row);
        for (int a = row; a < row + 16; ++a) {
            const Probe probe = probeFor(mode, a);
            const unsigned long need = probe == Probe::QuickWrite ? I2C_FUNC_SMBUS_QUICK : I2C_FUNC_SMBUS_READ_BYTE;
            // Addresses outside first..last, or whose probe the adapter lacks, are skipped.
            if (a < first || a > last || !(funcs & need)) {
                std::printf("   ");
                continue;
            }
            if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(a)) < 0) {
                if (errno == EBUSY) {
                    std::printf("UU ");
                } else {
                    std::fprintf(stderr, "Error setting address 0x%02x: %s\n", a, std::strerror(errno));
                    std::printf("ER ");
                }
                continue;
            }
            const int res = probe == Probe::QuickWrite ? i2c_smbus_write_quick(fd, I2C_SMBUS_WRITE)
                                                       : i2c_smbus_read_byte(fd);
            if (res < 0) {
                std::printf("-- ");
            } else {
                std::printf("%02x ", a);
                found.push_back(a);
            }
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace tarvex::i2c::detail
