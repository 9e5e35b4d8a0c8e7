#pragma once
// The modem controller of the system: it keeps the modem's identity (the
// IMEI, a 64-bit number) and drives the modem's power-key and reset lines
// named by the board profile. QMIDeviceCtl (qmi_device_ctl.h) serves boards
// with a QMI modem; DummyModemCtl makes an identity for boards without one and
// publishes it in the "modem" shared-memory segment just as the QMI
// controller publishes the IMEI, so programs waiting for it also start there.

#include <cstdint>
#include <string>

class ModemCtlI {
public:
    virtual ~ModemCtlI() = default;

    virtual void setIMEI(uint64_t imei) { m_imei = imei; }
    virtual uint64_t getIMEI() const { return m_imei; }

    // A pulse on the power-key line: high for 0.5 s to switch on, 2.6 s to
    // switch off, low before and after. Blocks for about 1 s or 3.1 s.
    // A press waits for one still under way, in any process.
    static void setPowerState(bool on);
    // The power-on press of setPowerState(true) for a program that may be
    // stopped meanwhile: while `stopping` returns true it waits for no press
    // under way and never raises the key, and returns false (nothing was
    // pressed). A press once raised runs to its end. True otherwise, also on
    // a board without the line.
    static bool powerOnUnlessStopping(bool (*stopping)());
    // The power-off press of setPowerState(false), held by a process of its
    // own so that the caller returns at once: a stopping program has to end
    // within 2 s, the power key must stay high for 2.6 s. The press runs to
    // its end after the caller has gone; the next press waits for it.
    static void startPowerOff();
    // A pulse on the reset line (0.3 s high). Blocks for about 0.8 s.
    static void reset();

protected:
    uint64_t m_imei = 0;
};

class DummyModemCtl final : public ModemCtlI {
public:
    // Identity: the device-tree serial number, or when that is 0 the hardware
    // address of `interfaceName` (see get_hwaddr); published at once.
    explicit DummyModemCtl(const std::string& interfaceName);
};

// The interface's hardware address read as a little-endian 48-bit number with
// bit 48 set (a 15-digit number, as long as an IMEI); 0 on failure.
uint64_t get_hwaddr(const char* interfaceName);
// The board's serial number from "/sys/firmware/devicetree/base/serial-number"
// (hexadecimal text); 0 when missing or not a number.
uint64_t get_arm_serial_number();

// 16-bit hash of two 32-bit words.
unsigned hash16(unsigned a, unsigned b);
// 16-bit value derived from a 64-bit value with hash16.
unsigned imei_suffix_lemire(unsigned long long v);
