/*
 * Resolves an I2C bus from a number or an adapter name, opens its character device and binds a
 * slave address. lookup_i2c_bus either parses a number or scans the i2c-N entries under
 * /sys/class/i2c-dev, comparing each adapter name with the argument. Its bus number feeds
 * open_i2c_dev, whose descriptor then goes to set_slave_addr.
 */
#include "i2cbusses.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Largest accepted bus number, 1048575.
constexpr long kMaxBus = 0xFFFFF;
const char* const kSysfsClass = "/sys/class/i2c-dev";

// A whole-text number (decimal or 0x hex) in range, or -1.
long parseBusNumber(const char* arg)
{
    if (!*arg)
        return -1;
    char* end = nullptr;
    errno = 0;
    // Base 0 follows C rules, so "0x10" is 16 and a leading zero means octal: "010" is 8. errno is
    // cleared first so that ERANGE can be seen.
    long n = std::strtol(arg, &end, 0);
    if (errno || *end || n < 0 || n > kMaxBus)
        return -1;
    return n;
}

bool isNumberText(const char* arg)
{
    // This only decides which path lookup takes: "0x" alone or an empty text counts as a name,
    // while "0x1g" counts as a number and then fails parsing.
    if (arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X'))
        return arg[2] != '\0';
    for (const char* p = arg; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return *arg != '\0';
}

// The adapter name of one i2c-dev entry: its own "name" attribute, or the
// one of the adapter device behind it (older kernels).
std::string adapterName(const fs::path& entry)
{
    for (const char* file : {"name", "device/name"}) {
        std::ifstream in(entry / file);
        std::string line;
        if (in && std::getline(in, line)) {
            // Trailing spaces are trimmed before the exact comparison with the argument; an entry
            // with neither file readable gets an empty name.
            while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
                line.pop_back();
            return line;
        }
    }
    return {};
}

}  // namespace

int lookup_i2c_bus(const char* arg)
{
    if (!arg) {
        std::fputs("Error: No I2C bus given\n", stderr);
        return -2;
    }
    if (isNumberText(arg)) {
        long n = parseBusNumber(arg);
        if (n < 0) {
            std::fprintf(stderr, "Error: I2C bus out of range (0-%ld)!\n", kMaxBus);
            return -2;
        }
        return static_cast<int>(n);
    }

    int found = -1;
    std::error_code ec;
    // A missing sysfs directory sets ec and yields no entries, so the lookup ends with -3; the
    // scan stops with -4 at the second matching adapter.
    for (const auto& e : fs::directory_iterator(kSysfsClass, ec)) {
        std::string dir = e.path().filename();
        if (dir.rfind("i2c-", 0) != 0)
            continue;
        long n = parseBusNumber(dir.c_str() + 4);
        if (n < 0 || adapterName(e.path()) != arg)
            continue;
        if (found >= 0) {
            std::fprintf(stderr, "Error: I2C bus name is not unique!\n");
            return -4;
        }
        found = static_cast<int>(n);
    }
    if (found < 0) {
        std::fprintf(stderr, "Error: I2C bus name doesn't match any bus present!\n");
        return -3;
    }
    return found;
}

int open_i2c_dev(int bus, char* filename, std::size_t size, int quiet)
{
    char scratch[32];
    if (!filename || size == 0) {
        filename = scratch;
        size = sizeof scratch;
    }
    std::snprintf(filename, size, "/dev/i2c/%d", bus);
    int fd = ::open(filename, O_RDWR | O_CLOEXEC);
    // The dash form is tried only when the directory form does not exist; any other failure, such
    // as EACCES, is reported for the first path.
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        std::snprintf(filename, size, "/dev/i2c-%d", bus);
        fd = ::open(filename, O_RDWR | O_CLOEXEC);
    }
    if (fd < 0 && !quiet) {
        int err = errno;
        if (err == ENOENT)
            std::fprintf(stderr, "Error: Could not open file `/dev/i2c-%d' or `/dev/i2c/%d': %s\n", bus, bus,
                         std::strerror(err));
        else
            std::fprintf(stderr, "Error: Could not open file `%s': %s\n", filename, std::strerror(err));
        if (err == EACCES)
            std::fputs("Run as root?\n", stderr);
        // fprintf may change errno, so the open error is restored for the caller.
        errno = err;
    }
    return fd;
}

int set_slave_addr(int file, int address, int force)
{
    // The address travels as an unsigned long: a negative int must not turn
    // into a huge address the kernel might read differently.
    if (address < 0 || address > 0x7F) {
        errno = EINVAL;
        return -EINVAL;
    }
    // On failure the negated errno is returned, and errno itself stays set.
    if (ioctl(file, force ? I2C_SLAVE_FORCE : I2C_SLAVE, static_cast<unsigned long>(address)) < 0)
        return -errno;
    return 0;
}
