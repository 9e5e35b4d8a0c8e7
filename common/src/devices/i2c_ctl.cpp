#include "tarvex/i2c_ctl.h"

#include <cerrno>

#include "devices/i2c_bus_access.h"

extern "C" {
#include <i2c/smbus.h>
}

namespace tarvex::i2c {

Ctl::Ctl(int bus, int address) : m_address(address)
{
    m_descriptor = detail::openDevice(bus, address, m_path, "I2CCtlI");
}

Ctl::~Ctl()
{
    detail::closeDevice(m_descriptor);
}

int Ctl::write_byte_data(uint8_t reg, uint8_t value)
{
    return i2c_smbus_write_byte_data(m_descriptor, reg, value);
}

int Ctl::write_block_data(uint8_t reg, const uint8_t* data, unsigned len)
{
    // libi2c would cut the length to 8 bits and then to 32 bytes, sending a
    // shorter block than asked for as if it were whole.
    if (len > kMaxBlock)
        return -EINVAL;
    return i2c_smbus_write_i2c_block_data(m_descriptor, reg, static_cast<uint8_t>(len), data);
}

int Ctl::read_byte_data(uint8_t reg)
{
    return i2c_smbus_read_byte_data(m_descriptor, reg);
}

int Ctl::read_block_data(uint8_t reg, uint8_t* buf, unsigned len)
{
    const auto n = static_cast<uint8_t>(len > kMaxBlock ? kMaxBlock : len);
    return i2c_smbus_read_i2c_block_data(m_descriptor, reg, n, buf);
}

}  // namespace tarvex::i2c
