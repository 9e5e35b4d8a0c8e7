#pragma once
// What the I2C device wrappers share: opening a device bound to an address,
// and the lookup, check and scan of a bus in the manner of i2cdetect.

#include <string>
#include <vector>

namespace tarvex::i2c::detail {

// Opens the bus and binds the address; failures are printed with `tag`
// naming the caller ("I2CCtlI", "CtlI"). Returns the descriptor (-1 when the
// open failed; a descriptor whose address could not be set stays open).
int openDevice(int bus, int address, char (&path)[20], const char* tag);

// Closes a descriptor the wrappers opened (0 is a valid descriptor).
void closeDevice(int& fd);

// Prints the scan table for first..last and refills `found`; 0, or -1 for a
// negative descriptor.
int scanBus(int fd, int mode, unsigned long funcs, int first, int last, std::vector<int>& found);

// Looks the bus up by number or adapter name, opens it and checks that it
// can probe; prints "i2c path: ..." on success. Returns the descriptor, or
// -1 with the reason printed; `bus` is the looked-up number either way.
int lookupAndOpen(const std::string& arg, int& bus, unsigned long& funcs);

// lookupAndOpen, then `scan` over 0x03..0x77 and close. Returns the bus
// number (negative when not found).
template <typename Scan>
int openCheckAndScan(const std::string& arg, Scan&& scan)
{
    int bus = -1;
    unsigned long funcs = 0;
    int fd = lookupAndOpen(arg, bus, funcs);
    if (fd >= 0) {
        scan(fd, 0, funcs, 0x03, 0x77);
        closeDevice(fd);
    }
    return bus;
}

}  // namespace tarvex::i2c::detail
