// A preloadable double of the Linux I2C character devices, for tests on
// machines without I2C. Loaded with LD_PRELOAD (the sandbox's --preload), it
// makes "/dev/i2c-N" exist for the process and answers the descriptor's
// ioctl (I2C_SLAVE, I2C_SLAVE_FORCE, I2C_FUNCS, I2C_SMBUS) and write(2) with
// device models chosen per bus address. Everything else passes through.
//
// Configuration (read when a bus is first opened, see README.md):
//   TARVEX_I2C_BUSES  "1:3c=ssd1306,45=aw2023,3b=sim/20=03;2:funcs=0,38=ncp5623/fail=1"
//   TARVEX_I2C_STATE  folder of the models' state files (default /tmp/i2c-double)

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "../libc_next.h"
#include "i2c_models.h"

namespace {

using i2cdouble::Device;

using libc_next::CloseFn;
using libc_next::IoctlFn;
using libc_next::OpenatFn;
using libc_next::OpenFn;
using libc_next::real;
using WriteFn = ssize_t (*)(int, const void*, size_t);

// Set while the double itself does file work, so its own calls go straight
// to the system.
thread_local bool t_inside = false;

struct Guard {
    Guard() { t_inside = true; }
    ~Guard() { t_inside = false; }
};

constexpr unsigned long kDefaultFuncs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

struct Bus {
    unsigned long funcs = kDefaultFuncs;
    std::map<int, std::unique_ptr<Device>> devices;
};

struct OpenFile {
    int bus;
    int address = -1;
};

struct Registry {
    std::mutex mutex;
    std::map<int, Bus> buses;
    std::map<int, OpenFile> files;  // by descriptor
};

Registry& registry()
{
    static auto* r = new Registry;  // never destroyed: hooks may run during exit
    return *r;
}

std::string stateDir()
{
    const char* d = std::getenv("TARVEX_I2C_STATE");
    return d && *d ? d : "/tmp/i2c-double";
}

// Builds bus `number` from TARVEX_I2C_BUSES; false when it names no such bus.
bool configureBus(int number, Bus& bus)
{
    const char* cfg = std::getenv("TARVEX_I2C_BUSES");
    if (!cfg)
        return false;
    std::stringstream buses(cfg);
    std::string spec;
    while (std::getline(buses, spec, ';')) {
        const auto colon = spec.find(':');
        if (colon == std::string::npos || std::atoi(spec.substr(0, colon).c_str()) != number)
            continue;
        std::stringstream items(spec.substr(colon + 1));
        std::string item;
        const std::string dir = stateDir();
        if (dir != "off")
            mkdir(dir.c_str(), 0755);
        while (std::getline(items, item, ',')) {
            const auto eq = item.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = item.substr(0, eq);
            std::string value = item.substr(eq + 1);
            if (key == "funcs") {
                bus.funcs = std::strtoul(value.c_str(), nullptr, 0);
                continue;
            }
            std::stringstream parts(value);
            std::string kind, option;
            std::getline(parts, kind, '/');
            auto dev = i2cdouble::makeDevice(kind);
            const int address = static_cast<int>(std::strtol(key.c_str(), nullptr, 16));
            if (!dev || address < 0 || address > 0x7F) {
                std::fprintf(stderr, "i2c-double: bad device '%s' on bus %d\n", item.c_str(), number);
                continue;
            }
            while (std::getline(parts, option, '/'))
                if (!dev->setOption(option))
                    std::fprintf(stderr, "i2c-double: bad option '%s' of '%s'\n", option.c_str(), item.c_str());
            char base[64];
            std::snprintf(base, sizeof base, "/i2c-%d-%02x", number, address);
            // "off": no state files at all (a benchmark measures the transfers only).
            if (dir != "off")
                dev->setStatePath(dir + base);
            dev->dump();
            bus.devices[address] = std::move(dev);
        }
        return true;
    }
    return false;
}

// The bus number of "/dev/i2c-N", or -1.
int busOfPath(const char* path)
{
    if (!path || std::strncmp(path, "/dev/i2c-", 9) != 0)
        return -1;
    char* end = nullptr;
    long n = std::strtol(path + 9, &end, 10);
    return end != path + 9 && *end == '\0' && n >= 0 && n < 0x100000 ? static_cast<int>(n) : -1;
}

// Opens a configured bus; -2 when `path` is not one of ours.
int openBus(const char* path, int flags)
{
    const int number = busOfPath(path);
    if (number < 0 || t_inside)
        return -2;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Guard g;
    auto it = r.buses.find(number);
    if (it == r.buses.end()) {
        Bus bus;
        if (!configureBus(number, bus))
            return -2;
        it = r.buses.emplace(number, std::move(bus)).first;
    }
    const int fd = memfd_create(path + 5, (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd >= 0)
        r.files[fd] = OpenFile{number};
    return fd;
}

// The mode argument of an open call, present only when it creates a file.
mode_t modeOf(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

template <typename Pass>
int openBusOr(const char* path, int flags, Pass pass)
{
    const int fd = openBus(path, flags);
    return fd != -2 ? fd : pass();
}

int handleIoctl(OpenFile& file, Bus& bus, unsigned long request, unsigned long arg)
{
    switch (request) {
    case I2C_FUNCS:
        *reinterpret_cast<unsigned long*>(arg) = bus.funcs;
        return 0;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        if (arg > 0x7F)
            return -EINVAL;
        auto it = bus.devices.find(static_cast<int>(arg));
        if (request == I2C_SLAVE && it != bus.devices.end() && !it->second->bindable())
            return -EBUSY;
        file.address = static_cast<int>(arg);
        return 0;
    }
    case I2C_SMBUS: {
        auto* msg = reinterpret_cast<i2c_smbus_ioctl_data*>(arg);
        if (file.address < 0)
            return -EINVAL;
        auto it = bus.devices.find(file.address);
        if (it == bus.devices.end())
            return -ENXIO;  // nobody acknowledged the address
        int res = it->second->smbus(msg->read_write, msg->command, msg->size,
                                    msg->data ? msg->data->block : nullptr);
        if (it->second->dumpEveryChange() && msg->read_write == I2C_SMBUS_WRITE)
            it->second->dump();
        return res;
    }
    default:
        return -ENOTTY;
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    static auto next = real<OpenFn>("open");
    return openBusOr(path, flags, [&] { return next(path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    static auto next = real<OpenFn>("open64");
    return openBusOr(path, flags, [&] { return next(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    static auto next = real<OpenatFn>("openat");
    return openBusOr(path, flags, [&] { return next(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    static auto next = real<OpenatFn>("openat64");
    return openBusOr(path, flags, [&] { return next(dirfd, path, flags, mode); });
}

// The fortified forms _FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags)
{
    static auto next = real<int (*)(const char*, int)>("__open_2");
    return openBusOr(path, flags, [&] { return next(path, flags); });
}

int __open64_2(const char* path, int flags)
{
    static auto next = real<int (*)(const char*, int)>("__open64_2");
    return openBusOr(path, flags, [&] { return next(path, flags); });
}

int close(int fd)
{
    static auto next = real<CloseFn>("close");
    if (!t_inside) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.files.erase(fd);
    }
    return next(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    if (!t_inside) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.files.find(fd);
        if (it != r.files.end()) {
            Guard g;
            const int res = handleIoctl(it->second, r.buses.at(it->second.bus), request, arg);
            if (res < 0) {
                errno = -res;
                return -1;
            }
            return res;
        }
    }
    static auto next = real<IoctlFn>("ioctl");
    return next(fd, request, arg);
}

ssize_t write(int fd, const void* buf, size_t count)
{
    if (!t_inside) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.files.find(fd);
        if (it != r.files.end()) {
            Guard g;
            Bus& bus = r.buses.at(it->second.bus);
            auto dev = bus.devices.find(it->second.address);
            if (it->second.address < 0 || dev == bus.devices.end()) {
                errno = ENXIO;
                return -1;
            }
            const long res = dev->second->rawWrite(static_cast<const uint8_t*>(buf), count);
            if (dev->second->dumpEveryChange())
                dev->second->dump();
            if (res < 0) {
                errno = static_cast<int>(-res);
                return -1;
            }
            return res;
        }
    }
    static auto next = real<WriteFn>("write");
    return next(fd, buf, count);
}

// Forgets every bus and its models, so the next open builds them afresh
// from TARVEX_I2C_BUSES. Open descriptors stay open but answer nothing.
void tarvex_i2c_double_reset()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Guard g;
    r.files.clear();
    r.buses.clear();
}

// Writes every model's state files now.
void tarvex_i2c_double_dump()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Guard g;
    for (auto& [n, bus] : r.buses)
        for (auto& [a, dev] : bus.devices)
            dev->dump();
}

}  // extern "C"
