#pragma once
// The optional external dual-SIM module: it reports which slots hold a card
// and switches the modem to the selected slot. Slot k (1 to 8) is bit k - 1
// of the module's byte registers; other slot numbers have no bit and are
// never inserted nor selected.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "tarvex/firmware_version.h"
#include "tarvex/i2c_ctl.h"

namespace tarvex::i2c {

class ExternalModuleSIMCtlI {
public:
    struct SimCardState {
        bool inserted = false;
        bool selected = false;
    };
    using SimMap = std::unordered_map<int, SimCardState>;

    ExternalModuleSIMCtlI(uint8_t version_reg, uint8_t inserted_reg, uint8_t selected_reg)
        : m_version_reg(version_reg), m_inserted_reg(inserted_reg), m_selected_reg(selected_reg)
    {
    }

    // The module's device, created on the first call (later arguments are
    // ignored).
    static Ctl* instance(int bus, int address);
    static Ctl* instance();
    // Closes and forgets the device.
    static void reset();

    // Each returns -1 at once without a device.
    // Writes 0x02 and the version's four bytes, least significant first.
    int setSwVersion(FirmwareVersion version) const;
    // Sets every entry's inserted flag from the inserted register (all clear
    // when the read fails); returns the read's result.
    int getSimInserted(SimMap& sims) const;
    // Writes the selected register from the entries' selected flags.
    int setSimSelected(const SimMap& sims) const;

private:
    static std::unique_ptr<Ctl> s_device;

    uint8_t m_version_reg;
    uint8_t m_inserted_reg;
    uint8_t m_selected_reg;
};

}  // namespace tarvex::i2c
