#pragma once
// The status panel's RGB LED behind an I2C driver chip. RGBLedI2C scans the
// bus; make_ctl returns a driver for the chip that answered (an NCP5623 at
// 0x38 or 0x39 before an AW2023 at 0x45), or a dummy that lights nothing.
// Destroying a chip driver switches the LED off.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RGBLedI2C {
public:
    // A driver bound to one chip; every operation does nothing here.
    class CtlI {
    public:
        // Opens the bus and binds the address; failures are printed, never thrown.
        CtlI(int bus, int address);
        CtlI(const CtlI&) = delete;
        CtlI& operator=(const CtlI&) = delete;

        virtual void setColor(uint8_t, uint8_t, uint8_t) {}
        virtual void setRed(uint8_t) {}
        virtual void setGreen(uint8_t) {}
        virtual void setBlue(uint8_t) {}
        // One channel (or all three) at the driver's "on" level, the rest off.
        virtual void setOnlyRed() { setColor(onLevel(), 0, 0); }
        virtual void setOnlyGreen() { setColor(0, onLevel(), 0); }
        virtual void setOnlyBlue() { setColor(0, 0, onLevel()); }
        virtual void setOnlyWhite() { setColor(onLevel(), onLevel(), onLevel()); }
        virtual void shutdown() {}
        virtual ~CtlI();

        int descriptor() const { return m_descriptor; }
        int address() const { return m_address; }

    protected:
        // The value the setOnly* patterns light a channel with.
        virtual uint8_t onLevel() const { return 0; }

        int m_descriptor = -1;
        int m_address;
        char m_path[20] = {};
    };

    // `bus`: a bus number or an adapter name; scanned as the I2C manager does.
    explicit RGBLedI2C(const std::string& bus);

    int scan_i2c_bus(int fd, int mode, unsigned long funcs, int first, int last);
    // Never empty.
    std::shared_ptr<CtlI> make_ctl();

    int bus() const { return m_bus; }
    const std::vector<int>& found() const { return m_found; }

private:
    std::vector<int> m_found;
    int m_bus = -1;
};

// ON Semiconductor NCP5623: one-byte writes of (register << 5) | 5-bit value.
// The first failed write disables the driver for good.
class NCP5623 final : public RGBLedI2C::CtlI {
public:
    NCP5623(int bus, int address);
    ~NCP5623() override;

    bool writeReg(uint8_t reg, uint8_t value);
    // Channels 0, 1, 2 are the PWM registers 2, 3, 4.
    void setChannel(uint8_t channel, uint8_t value);
    // Sets the current register from a 0-30 step (higher is clamped).
    void setCurrent(uint8_t current);
    void begin();
    void mapColors(uint8_t red, uint8_t green, uint8_t blue);

    // 8-bit values keep their top 5 bits.
    void setColor(uint8_t r, uint8_t g, uint8_t b) override;
    void setRed(uint8_t value) override;
    void setGreen(uint8_t value) override;
    void setBlue(uint8_t value) override;
    void shutdown() override;

private:
    // 63 >> 3 = 7 of 31: a lit channel at a glance, not a glare.
    uint8_t onLevel() const override { return 63; }

    bool m_enabled = true;
    uint8_t m_red = 2;
    uint8_t m_green = 1;
    uint8_t m_blue = 0;
};

// Awinic AW2023: SMBus byte writes to its registers, 8-bit colour values.
class AW2023DNR final : public RGBLedI2C::CtlI {
public:
    AW2023DNR(int bus, int address);
    ~AW2023DNR() override;

    void setColor(uint8_t r, uint8_t g, uint8_t b) override;
    void setRed(uint8_t value) override;
    void setGreen(uint8_t value) override;
    void setBlue(uint8_t value) override;
    void shutdown() override;

private:
    uint8_t onLevel() const override { return 15; }
    void write(uint8_t reg, uint8_t value);

    uint8_t m_red = 0x31;
    uint8_t m_green = 0x32;
    uint8_t m_blue = 0x33;
};

// No LED chip on the bus: lights nothing.
class DummyRGBLed final : public RGBLedI2C::CtlI {
public:
    explicit DummyRGBLed(int bus) : CtlI(bus, -1) {}

    void setColor(uint8_t r, uint8_t g, uint8_t b) override;
    void shutdown() override;

private:
    uint8_t onLevel() const override { return 1; }
};
