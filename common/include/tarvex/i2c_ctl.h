#pragma once
// One open I2C character device bound to one 7-bit slave address, with the
// SMBus register operations the status-panel drivers use. Failures to open
// or to bind are printed, never thrown: the register operations then fail
// with negative results.

#include <cstdint>

namespace tarvex::i2c {

// The status-panel peripherals found by the bus scan.
enum class CtlType : int {
    DISPLAY = 1,   // the OLED controller at 0x3C
    EXTERNAL = 2,  // the external SIM module at 0x3B or 0x3D
};

class Ctl {
public:
    // Largest I2C-block transfer SMBus carries.
    static constexpr unsigned kMaxBlock = 32;

    Ctl(int bus, int address);
    virtual ~Ctl();
    Ctl(const Ctl&) = delete;
    Ctl& operator=(const Ctl&) = delete;

    // The descriptor; -1 when opening failed.
    int device() const { return m_descriptor; }
    const char* path() const { return m_path; }

    // 0 or a negative errno.
    int write_byte_data(uint8_t reg, uint8_t value);
    // 0 or a negative errno; longer than kMaxBlock is refused with -EINVAL
    // and nothing is sent.
    int write_block_data(uint8_t reg, const uint8_t* data, unsigned len);
    // The byte or a negative errno.
    int read_byte_data(uint8_t reg);
    // Reads min(len, kMaxBlock) bytes; the count or a negative errno.
    int read_block_data(uint8_t reg, uint8_t* buf, unsigned len);

private:
    int m_descriptor = -1;
    int m_address = 0;
    char m_path[20] = {};
};

}  // namespace tarvex::i2c
