/*
 * Drives an I2C SIM module through one process-wide Ctl: instance creates it on the first call,
 * the register methods use it and return -1 until it exists, and reset destroys it.
 */
#include "tarvex/external_sim_module.h"

namespace tarvex::i2c {

// s_device is defined with the library's other process-wide objects, which
// fixes when it is destroyed.

namespace {

// The register bit of a slot; 0 for numbers the one-byte registers cannot hold.
uint8_t slotBit(int slot)
{
    return slot >= 1 && slot <= 8 ? static_cast<uint8_t>(1u << (slot - 1)) : 0;
}

}  // namespace

Ctl* ExternalModuleSIMCtlI::instance(int bus, int address)
{
    // Later calls return the existing device and ignore bus and address.
    if (!s_device)
        s_device = std::make_unique<Ctl>(bus, address);
    return s_device.get();
}

Ctl* ExternalModuleSIMCtlI::instance()
{
    return s_device.get();
}

void ExternalModuleSIMCtlI::reset()
{
    s_device.reset();
}

int ExternalModuleSIMCtlI::setSwVersion(FirmwareVersion version) const
{
    if (!s_device)
        return -1;
    const uint32_t v = version.number;
    // The block is a 0x02 prefix followed by the version number in little-endian byte order.
    const uint8_t block[5] = {0x02, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return s_device->write_block_data(m_version_reg, block, sizeof block);
}

int ExternalModuleSIMCtlI::getSimInserted(SimMap& sims) const
{
    if (!s_device)
        return -1;
    uint8_t inserted = 0;
    const int res = s_device->read_block_data(m_inserted_reg, &inserted, 1);
    // On a failed read every slot is reported as not inserted; slots outside 1 to 8 are always
    // reported that way.
    if (res < 1)
        inserted = 0;
    for (auto& [slot, state] : sims)
        state.inserted = (inserted & slotBit(slot)) != 0;
    return res;
}

int ExternalModuleSIMCtlI::setSimSelected(const SimMap& sims) const
{
    if (!s_device)
        return -1;
    uint8_t selected = 0;
    for (const auto& [slot, state] : sims)
        if (state.selected)
            selected |= slotBit(slot);
    return s_device->write_block_data(m_selected_reg, &selected, 1);
}

}  // namespace tarvex::i2c
