// sandbox: --preload @BIN@/tests/peers/i2c/libi2c-double.so
// RGB LED drivers: the chip chosen by the scan and the exact bytes each
// driver sends, through the I2C double.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i2c_double_state.h"
#include "log_capture.h"
#include "tarvex/rgb_led.h"

using namespace testsupport;
using Bytes = std::vector<std::string>;

namespace {

// Configures the double, then scans bus "1" with stdout and stderr captured, so scan messages stay
// out of the test output and can be handed back through `out` and `err`. The RGBLedI2C object ends
// here, and only the returned controller is kept.
std::shared_ptr<RGBLedI2C::CtlI> makeLed(const std::string& config, std::string* out = nullptr,
                                         std::string* err = nullptr)
{
    useI2cBuses(config);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RGBLedI2C rgb("1");
    auto ctl = rgb.make_ctl();
    const std::string o = testing::internal::GetCapturedStdout(), e = testing::internal::GetCapturedStderr();
    if (out)
        *out = o;
    if (err)
        *err = e;
    return ctl;
}

// The writes since `from`.
Bytes writesOf(int address, std::size_t from = 0)
{
    // Each write is logged as text: a single hex byte such as "24", or a "register: value" pair
    // such as "00: 55".
    const auto w = readI2cState(1, address).writes;
    // `from` is clamped to the log's length, so an index past the end yields no writes instead of
    // an out-of-range iterator.
    return Bytes(w.begin() + static_cast<long>(std::min(from, w.size())), w.end());
}

// Each case configures its own devices. In the first, both chips answer and the NCP5623 at 0x39 is
// expected over the AW2023 at 0x45. The dummy reports address -1.
TEST(RgbLed, PicksTheChipThatAnswered)
{
    struct Case {
        const char* config;
        const char* kind;  // typeid-free: checked by the address the driver is bound to
        int address;
        const char* log;
    } const cases[] = {
        {"1:39=ncp5623,45=aw2023", "NCP5623", 0x39, "Using NCP5623 RGB LED controller: 0x39"},
        {"1:38=ncp5623", "NCP5623", 0x38, "Using NCP5623 RGB LED controller: 0x38"},
        {"1:3c=ssd1306,45=aw2023", "AW2023DNR", 0x45, "Using AW2023DNR RGB LED controller: 0x45"},
        {"1:3c=ssd1306", "DummyRGBLed", -1, "RGB LED controller not found... Using Dummy"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto led = makeLed(c.config);
        ASSERT_TRUE(led) << c.config;
        EXPECT_EQ(led->address(), c.address) << c.config;
        EXPECT_TRUE(log.contains(tarvex::level::info, c.log)) << c.config;
        // The type is found by trying each driver class in turn. "?" marks a controller that is
        // none of them.
        const std::string kind = dynamic_cast<NCP5623*>(led.get())      ? "NCP5623"
                                 : dynamic_cast<AW2023DNR*>(led.get())  ? "AW2023DNR"
                                 : dynamic_cast<DummyRGBLed*>(led.get()) ? "DummyRGBLed"
                                                                         : "?";
        EXPECT_EQ(kind, c.kind) << c.config;
    }
}

// Each NCP5623 write is one byte, with the register in the top three bits and a five-bit value
// below. "24" is 001 00100, register 1 value 4. Red 255 becomes "9f", register 4 value 31. Green
// 128 becomes "70", register 3 value 16. These match the colour shifted right by three, as
// setBlue(8) giving value 1 also shows.
TEST(RgbLed, Ncp5623SendsRegisterAndFiveBitValueBytes)
{
    auto led = makeLed("1:39=ncp5623");
    auto* ncp = dynamic_cast<NCP5623*>(led.get());
    ASSERT_NE(ncp, nullptr);
    EXPECT_EQ(writesOf(0x39), Bytes{"24"}) << "constructor: current register 1 := 4, channels untouched";

    // setCurrent(40) writes register 1 with 31, the largest five-bit value. writeReg(5, 0xff)
    // keeps only the low five bits, so it writes "bf".
    struct Case {
        const char* what;
        std::function<void()> call;
        Bytes bytes;
    } const cases[] = {
        // Red is channel 2 (register 4), green 1 (register 3), blue 0 (register 2).
        {"setColor(255,128,0)", [&] { led->setColor(255, 128, 0); }, {"9f", "70", "40"}},
        {"setOnlyRed", [&] { led->setOnlyRed(); }, {"87", "60", "40"}},
        {"setOnlyGreen", [&] { led->setOnlyGreen(); }, {"80", "67", "40"}},
        {"setOnlyBlue", [&] { led->setOnlyBlue(); }, {"80", "60", "47"}},
        {"setOnlyWhite", [&] { led->setOnlyWhite(); }, {"87", "67", "47"}},
        {"setBlue(8)", [&] { led->setBlue(8); }, {"41"}},
        {"setCurrent(40)", [&] { ncp->setCurrent(40); }, {"3f"}},
        {"setCurrent(2)", [&] { ncp->setCurrent(2); }, {"31"}},
        {"setCurrent(12)", [&] { ncp->setCurrent(12); }, {"3d"}},
        {"begin", [&] { ncp->begin(); }, {"24", "80", "60", "40"}},
        {"writeReg(5,0xff)", [&] { EXPECT_TRUE(ncp->writeReg(5, 0xFF)); }, {"bf"}},
        {"shutdown", [&] { led->shutdown(); }, {"00"}},
    };
    for (const auto& c : cases) {
        // The log length is taken per case, so each case sees only its own writes. The cases share
        // one driver and run in table order.
        const std::size_t before = readI2cState(1, 0x39).writes.size();
        c.call();
        EXPECT_EQ(writesOf(0x39, before), c.bytes) << c.what;
    }

    // Red is now written to register 2, still first: "47" is register 2 value 7. Green follows at
    // register 3, and blue is now at register 4.
    ncp->mapColors(0, 1, 2);  // red on channel 0 now
    const std::size_t before = readI2cState(1, 0x39).writes.size();
    led->setOnlyRed();
    EXPECT_EQ(writesOf(0x39, before), (Bytes{"47", "60", "80"}));

    const std::size_t at_end = readI2cState(1, 0x39).writes.size();
    // Resetting the last owner runs the driver's destructor, whose single write is checked below.
    led.reset();
    EXPECT_EQ(writesOf(0x39, at_end), Bytes{"00"}) << "destroying the driver switches the LED off";
}

TEST(RgbLed, Ncp5623FallsSilentAfterItsFirstFailedWrite)
{
    std::string out, err;
    auto led = makeLed("1:38=ncp5623/fail=1", &out, &err);  // the constructor's write succeeds
    auto* ncp = dynamic_cast<NCP5623*>(led.get());
    ASSERT_NE(ncp, nullptr);

    // Only the first of setColor's three writes is tried. It fails, and the failure is logged at
    // the very start of stderr.
    testing::internal::CaptureStderr();
    led->setColor(255, 255, 255);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Failed to write to the i2c bus: "), 0u) << err;

    const long attempts = readI2cState(1, 0x38).attempts;
    EXPECT_EQ(attempts, 2) << "the two writes after the failing one were not tried";
    // From here on, every call, the destructor included, must neither print to stderr nor reach
    // the bus.
    testing::internal::CaptureStderr();
    led->setOnlyGreen();
    EXPECT_FALSE(ncp->writeReg(1, 1));
    led.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readI2cState(1, 0x38).attempts, attempts);
}

// AW2023 writes go as "register: value" pairs with full-byte colours: red, green and blue sit at
// registers 0x31 to 0x33, as setColor(255,128,1) shows. The constructor's ten writes end by
// zeroing those three.
TEST(RgbLed, Aw2023ConfiguresTheChipAndWritesFullByteColours)
{
    auto led = makeLed("1:45=aw2023");
    ASSERT_NE(dynamic_cast<AW2023DNR*>(led.get()), nullptr);
    EXPECT_EQ(writesOf(0x45), (Bytes{"00: 55", "01: 01", "04: 03", "30: 07", "34: bf", "35: bf", "36: bf", "31: 00",
                                     "32: 00", "33: 00"}));

    struct Case {
        const char* what;
        std::function<void()> call;
        Bytes bytes;
    } const cases[] = {
        {"setOnlyWhite", [&] { led->setOnlyWhite(); }, {"31: 0f", "32: 0f", "33: 0f"}},
        {"setOnlyRed", [&] { led->setOnlyRed(); }, {"31: 0f", "32: 00", "33: 00"}},
        {"setOnlyGreen", [&] { led->setOnlyGreen(); }, {"31: 00", "32: 0f", "33: 00"}},
        {"setOnlyBlue", [&] { led->setOnlyBlue(); }, {"31: 00", "32: 00", "33: 0f"}},
        {"setColor(15,0,15)", [&] { led->setColor(15, 0, 15); }, {"31: 0f", "32: 00", "33: 0f"}},
        {"setColor(255,128,1)", [&] { led->setColor(255, 128, 1); }, {"31: ff", "32: 80", "33: 01"}},
        {"setGreen(7)", [&] { led->setGreen(7); }, {"32: 07"}},
    };
    for (const auto& c : cases) {
        const std::size_t before = readI2cState(1, 0x45).writes.size();
        c.call();
        EXPECT_EQ(writesOf(0x45, before), c.bytes) << c.what;
    }

    // The shutdown sequence zeroes register 0x01 and registers 0x30 to 0x36, then writes 0x55 to
    // register 0x00, as the constructor began.
    const std::size_t before = readI2cState(1, 0x45).writes.size();
    led.reset();
    EXPECT_EQ(writesOf(0x45, before), (Bytes{"01: 00", "30: 00", "31: 00", "32: 00", "33: 00", "34: 00", "35: 00",
                                             "36: 00", "00: 55"}))
        << "destroying the driver shuts the chip down";
}

// With only a display on the bus, no LED answers. The logged attempt to bind address -1, printed
// as 0xffffffff, is refused with EINVAL.
TEST(RgbLed, DummyLightsNothing)
{
    std::string out, err;
    auto led = makeLed("1:3c=ssd1306", &out, &err);
    ASSERT_NE(dynamic_cast<DummyRGBLed*>(led.get()), nullptr);
    EXPECT_NE(err.find("Error: Could not set address to 0xffffffff: Invalid argument (on CtlI)\n"), std::string::npos)
        << err;

    // Of the three calls only shutdown prints. The display's frame count of 0 shows that nothing
    // was sent to the one device present.
    testing::internal::CaptureStdout();
    led->setOnlyRed();
    led->setColor(1, 2, 3);
    led->shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DummyRGBLed shutting down\n");
    EXPECT_EQ(readI2cState(1, 0x3C).fields.at("frames"), "0") << "nothing reached the bus";
}

// Bus 7 is not configured, so opening its device fails, nothing is found and the dummy is
// returned. The captured stdout is read only to end its capture.
TEST(RgbLed, MissingBusYieldsTheDummy)
{
    std::string out, err;
    useI2cBuses("1:45=aw2023");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RGBLedI2C rgb("7");
    auto led = rgb.make_ctl();
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rgb.found().empty());
    ASSERT_NE(dynamic_cast<DummyRGBLed*>(led.get()), nullptr);
    EXPECT_NE(err.find("Error: Could not open i2c device"), std::string::npos) << err;
}

}  // namespace
