#pragma once
// Finds the board's I2C bus, scans it once in the manner of i2cdetect
// (the table goes to standard output) and creates the status-panel devices
// that answered: the OLED display and the external SIM module.

#include <string>
#include <vector>

#include "tarvex/i2c_ctl.h"

namespace tarvex::i2c {

class Manager {
public:
    // `bus`: a bus number or an adapter name. Never throws; failures are
    // printed and leave nothing found.
    explicit Manager(const std::string& bus);

    // Prints the scan table of addresses first..last and refills the found
    // list. mode 0 picks the probe per address, 1 quick write only, 2
    // receive byte only. 0, or -1 for a negative descriptor.
    int scanI2cBus(int fd, int mode, unsigned long funcs, int first, int last);

    // The device singleton of that kind at the first suitable address found
    // (DISPLAY: 0x3C; EXTERNAL: 0x3B before 0x3D), or null.
    Ctl* makeCtl(CtlType type);

    int bus() const { return m_bus; }
    const std::vector<int>& found() const { return m_found; }

private:
    int m_bus = -1;
    std::vector<int> m_found;
};

}  // namespace tarvex::i2c
