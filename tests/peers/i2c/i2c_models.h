#pragma once
// Device models behind the I2C system-call double. Each answers the SMBus
// transfers and plain writes of one slave address and can write its state
// as text (and, for the screen, a PNG) for the test to read.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace i2cdouble {

class Device {
public:
    explicit Device(std::string kind) : m_kind(std::move(kind)) {}
    virtual ~Device() = default;

    // Options of the configuration: "RR=VV" presets a register (hex),
    // "fail=N" makes every transfer after the N-th write fail with EIO.
    bool setOption(const std::string& option);

    // False: I2C_SLAVE answers EBUSY (a kernel driver owns the address).
    virtual bool bindable() const { return true; }

    // One SMBus transfer as the I2C_SMBUS ioctl carries it; 0 or -errno.
    int smbus(uint8_t read_write, uint8_t command, uint32_t size, uint8_t* data);
    // A plain write(2) of `n` bytes; the count or -errno.
    long rawWrite(const uint8_t* bytes, std::size_t n);

    // State files base path (without extension); empty: none kept.
    void setStatePath(std::string base) { m_state_base = std::move(base); }
    // Writes the state files now.
    void dump();
    // True when a change should reach the state files right away.
    virtual bool dumpEveryChange() const { return true; }

protected:
    virtual void onWriteByte(uint8_t reg, uint8_t value);
    virtual void onWriteBlock(uint8_t reg, const uint8_t* bytes, std::size_t n);
    virtual void onRawWrite(const uint8_t* bytes, std::size_t n);
    virtual uint8_t readReg(uint8_t reg);
    // Extra state lines and files.
    virtual void describe(std::string&) const {}
    virtual void extraFiles(const std::string&) const {}

    void record(const std::string& line);
    // Register values written from outside the process: "<base>.in" with
    // "RR=VV" lines, read before each register read.
    void loadInputs();

    std::string m_kind;
    std::string m_state_base;
    std::map<uint8_t, uint8_t> m_regs;
    uint8_t m_pointer = 0;  // register a receive byte reads

private:
    bool writeFails();

    struct Write {
        std::string bytes;
        double at_ms;  // CLOCK_MONOTONIC, so a test can time patterns
    };
    std::deque<Write> m_writes;  // the last kMaxWrites writes
    long m_attempts = 0;               // write transfers tried, failed ones included
    long m_fail_after = -1;
    bool m_failing = false;
};

// SSD1306: commands on control byte 0x00, display data on 0x40, in page or
// horizontal addressing mode, into its 128x64 RAM.
class Ssd1306 : public Device {
public:
    Ssd1306() : Device("ssd1306") {}
    bool dumpEveryChange() const override { return false; }

protected:
    void onWriteByte(uint8_t reg, uint8_t value) override;
    void onWriteBlock(uint8_t reg, const uint8_t* bytes, std::size_t n) override;
    void describe(std::string& out) const override;
    void extraFiles(const std::string& base) const override;

private:
    void command(uint8_t c);
    void data(uint8_t d);

    uint8_t m_ram[8][128] = {};
    int m_page = 0, m_col = 0;
    int m_mode = 2;  // 0 horizontal, 2 page (reset default)
    int m_col_start = 0, m_col_end = 127, m_page_start = 0, m_page_end = 7;
    bool m_on = false;
    bool m_inverse = false;
    uint8_t m_contrast = 0x7F;
    bool m_charge_pump = false;
    long m_commands = 0;
    long m_frames = 0;
    std::vector<uint8_t> m_pending;  // a command waiting for its argument bytes
    int m_pending_args = 0;
};

// NCP5623: plain one-byte writes, register in the top three bits.
class Ncp5623 : public Device {
public:
    Ncp5623() : Device("ncp5623") {}

protected:
    void onRawWrite(const uint8_t* bytes, std::size_t n) override;
};

std::unique_ptr<Device> makeDevice(const std::string& kind);

}  // namespace i2cdouble
