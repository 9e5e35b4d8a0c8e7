// sandbox: --net --tmpfs /sys/firmware
// The identity of boards without a modem: the device-tree serial number, or
// the uplink interface's hardware address, published like an IMEI.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "tarvex/modem_ctl.h"
#include "tarvex/shared_records.h"

using testsupport::writeFile;

namespace {

// Lives under the tmpfs the sandbox mounts on /sys/firmware, so each case can write it.
const char* kSerial = "/sys/firmware/devicetree/base/serial-number";

// Directory creation errors are ignored when the directories already exist. Unlinking first makes
// a null text mean no file at all.
void setSerial(const std::string* text)
{
    mkdir("/sys/firmware/devicetree", 0755);
    mkdir("/sys/firmware/devicetree/base", 0755);
    unlink(kSerial);
    if (text)
        writeFile(kSerial, *text);
}

uint64_t published()
{
    tarvex::ModemData d{};
    EXPECT_EQ(tarvex::SharedModemData::read(d), 0);
    return d.imei;
}

class DummyModem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once per suite: a veth pair with a fixed address gives eth0 a known hardware
        // address inside the network sandbox.
        ASSERT_EQ(std::system("ip link add eth0 type veth peer name eth0p && "
                              "ip link set eth0 address 02:42:ac:11:00:02"),
                  0);
    }
};

}  // namespace

TEST_F(DummyModem, HardwareAddressIsReadLittleEndianWithBit48Set)
{
    // The bytes 02:42:ac:11:00:02, read with the first byte lowest, give 0x020011ac4202; adding
    // 1<<48 gives 283674296467970.
    EXPECT_EQ(get_hwaddr("eth0"), 283674296467970ULL);
    EXPECT_EQ(get_hwaddr("no-such-if"), 0u);
}

TEST_F(DummyModem, SerialNumberIsAWholeHexadecimalNumber)
{
    struct Case {
        const char* text;  // null: no file
        uint64_t value;
    } cases[] = {
        {" 0123456789abcdef\n", 81985529216486895ULL},
        {"1a\0", 26},          // device-tree texts end with a NUL
        {"0x1A", 26},
        {nullptr, 0},
        {"", 0},
        {" \n \n", 0},
        {"serial", 0},
        {"12z4", 0},           // a serial number, not its first digits
        {"-1", 0},
        {"10000000000000000", 0},  // beyond 64 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        // strlen would stop before the NUL, so the "1a" case keeps three bytes, the NUL being the
        // third.
        std::string text = c.text ? std::string(c.text, std::string(c.text) == "1a" ? 3 : std::strlen(c.text)) : "";
        setSerial(c.text ? &text : nullptr);
        // Surrounding whitespace and a 0x prefix are accepted. Stray characters, a sign or more
        // than 64 bits give 0.
        EXPECT_EQ(get_arm_serial_number(), c.value);
    }
}

TEST_F(DummyModem, PublishesTheSerialNumberOrElseTheHardwareAddress)
{
    const std::string serial = "00000000c0ffee01\n";
    setSerial(&serial);
    {
        DummyModemCtl modem("eth0");
        // The serial wins over the interface; its leading zeros make no difference.
        EXPECT_EQ(modem.getIMEI(), 0xc0ffee01u);
        EXPECT_EQ(published(), 0xc0ffee01u);
    }
    setSerial(nullptr);
    {
        DummyModemCtl modem("eth0");
        EXPECT_EQ(modem.getIMEI(), 283674296467970ULL);
        EXPECT_EQ(published(), 283674296467970ULL);
    }
    DummyModemCtl none("no-such-if");
    EXPECT_EQ(none.getIMEI(), 0u);
    // With neither a serial nor an interface, 0 is published, replacing the previous value.
    EXPECT_EQ(published(), 0u);
}

TEST(ImeiHash, KnownValues)
{
    EXPECT_EQ(hash16(1, 683), 683u);
    EXPECT_EQ(hash16(0x10000, 1), 1u);
    EXPECT_EQ(imei_suffix_lemire(0), 0u);
    EXPECT_EQ(imei_suffix_lemire(1), 121u);
}
