// sandbox: --preload @BIN@/tests/peers/i2c/libi2c-double.so --tmpfs /sys/class/i2c-dev
// Bus lookup, opening and the i2cdetect-style scan, against the I2C double
// and a fake /sys/class/i2c-dev tree.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i2c_double_state.h"
#include "i2cbusses.h"
#include "log_capture.h"
#include "tarvex/external_sim_module.h"
#include "tarvex/i2c_ctl.h"
#include "tarvex/i2c_manager.h"
#include "tarvex/oled_screen.h"

namespace fs = std::filesystem;
using namespace testsupport;
using tarvex::i2c::Ctl;
using tarvex::i2c::CtlType;
using tarvex::i2c::ExternalModuleSIMCtlI;
using tarvex::i2c::Manager;
using tarvex::i2c::Ssd1306CtlI;

namespace {

// Writes an adapter name into the tmpfs sysfs tree, either directly under i2c-N or, with
// old_layout, under i2c-N/device. The lookup test finds names in both places.
void addAdapter(int bus, const std::string& name, bool old_layout = false)
{
    const fs::path dir = "/sys/class/i2c-dev/i2c-" + std::to_string(bus);
    fs::create_directories(old_layout ? dir / "device" : dir);
    std::ofstream(old_layout ? dir / "device" / "name" : dir / "name") << name << "\n";
}

struct Scan {
    std::string out, err;
    std::vector<int> found;
    int bus;
};

// Constructing a Manager runs the scan and prints it, so both streams are captured before
// construction. The found list and bus are taken from it before the captured text is collected.
Scan scan(const std::string& arg)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Manager m(arg);
    Scan s{"", "", m.found(), m.bus()};
    s.out = testing::internal::GetCapturedStdout();
    s.err = testing::internal::GetCapturedStderr();
    return s;
}

class I2cBus : public testing::Test {
protected:
    // Resets both static device instances and empties the sysfs tree, so adapters and devices from
    // one test do not reach the next. The error_code overload keeps a missing directory from
    // throwing.
    void TearDown() override
    {
        Ssd1306CtlI::reset();
        ExternalModuleSIMCtlI::reset();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/sys/class/i2c-dev", ec))
            fs::remove_all(e.path());
    }
};

// Numbers, decimal or 0x hex, name a bus directly and need no sysfs entry, as 1 and 0x10 show. A
// name must equal one whole adapter name, and exactly one.
TEST_F(I2cBus, LooksBusesUpByNumberOrAdapterName)
{
    addAdapter(0, "sunxi-i2c-0");
    addAdapter(3, "mv64xxx_i2c adapter");
    addAdapter(7, "legacy adapter", true);
    addAdapter(8, "twin");
    addAdapter(9, "twin");

    struct Case {
        const char* arg;
        bool found;
        int bus;
    } const cases[] = {
        {"1", true, 1},
        {"0x10", true, 16},
        {"sunxi-i2c-0", true, 0},
        {"mv64xxx_i2c adapter", true, 3},  // spaces belong to the name
        {"legacy adapter", true, 7},       // name under device/ on older kernels
        {"mv64xxx", false, 0},             // a prefix is not the name
        {"twin", false, 0},                // two adapters share it: ambiguous
        {"", false, 0},
        {"99999999", false, 0},            // beyond any bus number
        {"-1", false, 0},
    };
    for (const auto& c : cases) {
        // Lookup may print errors for the failing cases; the capture keeps them off the test
        // output.
        testing::internal::CaptureStderr();
        const int bus = lookup_i2c_bus(c.arg);
        testing::internal::GetCapturedStderr();
        if (c.found)
            EXPECT_EQ(bus, c.bus) << c.arg;
        else
            EXPECT_LT(bus, 0) << c.arg;
    }
}

TEST_F(I2cBus, OpensTheDeviceCloseOnExecAndNamesItsPath)
{
    useI2cBuses("1:3c=ssd1306");
    char path[20] = {};
    // A last argument of 0 lets a failure print the device path to stderr, while 1 keeps it quiet,
    // as the two failing calls on bus 5 show.
    const int fd = open_i2c_dev(1, path, sizeof path, 0);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(path, "/dev/i2c-1");
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a started program must not inherit the bus";
    close(fd);

    testing::internal::CaptureStderr();
    EXPECT_LT(open_i2c_dev(5, path, sizeof path, 0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("/dev/i2c-5"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_LT(open_i2c_dev(5, path, sizeof path, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "quiet";
}

TEST_F(I2cBus, ScanPrintsTheDetectTableAndListsWhatAnswered)
{
    // 0x20 belongs to a kernel driver; 0x08 and 0x7a lie outside 0x03-0x77.
    useI2cBuses("1:3c=ssd1306,3d=sim,45=aw2023,20=busy,08=generic,7a=generic,50=generic");
    const Scan s = scan("1");

    EXPECT_EQ(s.bus, 1);
    // Answering addresses are listed in ascending order. 0x20 is absent even though its cell shows
    // UU, and 0x7a is absent since the table's last row stops at 0x77.
    EXPECT_EQ(s.found, (std::vector<int>{0x08, 0x3C, 0x3D, 0x45, 0x50}));
    // Cells 0x00 to 0x02 and 0x78 to 0x7f are blank, a busy address shows UU, and an answering one
    // shows its hex address.
    const std::string table =
        "i2c path: /dev/i2c-1\n"
        "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
        "00:          -- -- -- -- -- 08 -- -- -- -- -- -- -- \n"
        "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
        "20: UU -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
        "30: -- -- -- -- -- -- -- -- -- -- -- -- 3c 3d -- -- \n"
        "40: -- -- -- -- -- 45 -- -- -- -- -- -- -- -- -- -- \n"
        "50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
        "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
        "70: -- -- -- -- -- -- -- --                         \n";
    EXPECT_EQ(s.out, table);
    EXPECT_EQ(s.err, "");
}

// With the first funcs value, the chips at 0x34, 0x3c and 0x52 are all found. With the second, the
// quick write warning appears and 0x3c is skipped. With the third, the receive byte warning
// appears and 0x34 and 0x52 are skipped.
TEST_F(I2cBus, ScanSkipsAddressesWhoseProbeTheAdapterLacks)
{
    // The chips at 0x34 and 0x52 answer only a receive byte probe there
    // (a quick write can upset EEPROMs); 0x3c a quick write.
    struct Case {
        const char* funcs;
        std::vector<int> found;
        const char* warning;
    } const cases[] = {
        {"0x30000", {0x34, 0x3C, 0x52}, ""},
        {"0x20000", {0x34, 0x52}, "Warning: Can't use SMBus Quick Write command, will skip some addresses\n"},
        {"0x10000", {0x3C}, "Warning: Can't use SMBus Receive Byte command, will skip some addresses\n"},
    };
    for (const auto& c : cases) {
        useI2cBuses(std::string("2:funcs=") + c.funcs + ",34=generic,3c=generic,52=generic");
        const Scan s = scan("2");
        EXPECT_EQ(s.found, c.found) << c.funcs;
        EXPECT_EQ(s.err, c.warning) << c.funcs;
    }
}

TEST_F(I2cBus, BusFailuresLeaveNothingFound)
{
    // Adapter 4 is named in sysfs but the double has no bus 4, so the name resolves and the open
    // then fails. The third case's funcs value gives the detection error. In every case neither
    // device is made and no display instance is left.
    addAdapter(4, "no-such-device-node");
    struct Case {
        const char* config;
        const char* arg;
        const char* error;
    } const cases[] = {
        {"1:3c=ssd1306", "panel-bus", "Error: Could not found i2c device with arg: panel-bus\n"},
        {"1:3c=ssd1306", "no-such-device-node", "Error: Could not open i2c device: No such file or directory\n"},
        {"1:funcs=0x1,3c=ssd1306", "1", "Error: Bus doesn't support detection commands\n"},
    };
    for (const auto& c : cases) {
        useI2cBuses(c.config);
        const Scan s = scan(c.arg);
        EXPECT_TRUE(s.found.empty()) << c.arg;
        EXPECT_NE(s.err.find(c.error), std::string::npos) << c.arg << ": " << s.err;
        // A second Manager is built for makeCtl, and its scan output is captured to keep it off
        // the test output.
        testing::internal::CaptureStdout();
        Manager m(c.arg);
        EXPECT_EQ(m.makeCtl(CtlType::DISPLAY), nullptr);
        EXPECT_EQ(m.makeCtl(CtlType::EXTERNAL), nullptr);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(Ssd1306CtlI::instance(), nullptr);
}

TEST_F(I2cBus, MakesThePanelDevicesAtTheirAddresses)
{
    // The log capture starts before the Manager so that the 'Using' lines logged by makeCtl are
    // recorded.
    LogCapture log;
    useI2cBuses("1:3b=sim,3c=ssd1306,3d=sim,45=aw2023");
    testing::internal::CaptureStdout();
    Manager m("1");
    Ctl* display = m.makeCtl(CtlType::DISPLAY);
    Ctl* external = m.makeCtl(CtlType::EXTERNAL);
    testing::internal::GetCapturedStdout();

    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display, Ssd1306CtlI::instance());
    EXPECT_EQ(external, ExternalModuleSIMCtlI::instance());
    EXPECT_TRUE(log.contains(tarvex::level::info, "Using 'DISPLAY' device at: 0x3c"));
    // Both 0x3b and 0x3d hold a sim device, and the external module is bound at the lower address.
    EXPECT_TRUE(log.contains(tarvex::level::info, "Using 'EXTERNAL' device at: 0x3b")) << "0x3b before 0x3d";
    // A type number outside the two used here gives no device.
    EXPECT_EQ(m.makeCtl(static_cast<CtlType>(3)), nullptr);

    // The display was initialised: switched on, with a cleared frame.
    const auto screen = readI2cState(1, 0x3C);
    EXPECT_EQ(screen.fields.at("display"), "on");
    EXPECT_EQ(screen.fields.at("frames"), "1");

    // A second request reuses the device without touching the bus again.
    const long attempts = readI2cState(1, 0x3C).attempts;
    EXPECT_EQ(m.makeCtl(CtlType::DISPLAY), display);
    dumpI2cState();
    EXPECT_EQ(readI2cState(1, 0x3C).attempts, attempts);
}

TEST_F(I2cBus, ExternalModuleAtTheOtherAddressWhenAlone)
{
    useI2cBuses("1:3d=sim");
    testing::internal::CaptureStdout();
    Manager m("1");
    EXPECT_EQ(m.makeCtl(CtlType::DISPLAY), nullptr);
    ASSERT_NE(m.makeCtl(CtlType::EXTERNAL), nullptr);
    testing::internal::GetCapturedStdout();
    // A module built without bus arguments still writes to 0x3D, so it uses the instance makeCtl
    // bound there.
    ExternalModuleSIMCtlI module(0x01, 0x20, 0x21);
    EXPECT_EQ(module.setSwVersion({0x10901}), 0);
    EXPECT_EQ(readI2cState(1, 0x3D).writes, std::vector<std::string>{"01: 02 01 09 01 00"});
}

TEST_F(I2cBus, RegisterOperationsReachTheDevice)
{
    // Register 0x10 of the device at 0x50 is preset to a5. The double keeps what is written, so
    // the block read returns the three bytes written to 0x20.
    useI2cBuses("1:50=generic/10=a5");
    Ctl ctl(1, 0x50);
    ASSERT_GE(ctl.device(), 0);
    EXPECT_STREQ(ctl.path(), "/dev/i2c-1");
    EXPECT_EQ(ctl.read_byte_data(0x10), 0xA5);
    EXPECT_EQ(ctl.write_byte_data(0x11, 0x5A), 0);
    const uint8_t block[3] = {1, 2, 3};
    EXPECT_EQ(ctl.write_block_data(0x20, block, 3), 0);
    uint8_t back[3] = {};
    EXPECT_EQ(ctl.read_block_data(0x20, back, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(block, block + 3));
    EXPECT_EQ(readI2cState(1, 0x50).writes, (std::vector<std::string>{"11: 5a", "20: 01 02 03"}));
}

TEST_F(I2cBus, OverlongBlocksAreRefusedNotCut)
{
    useI2cBuses("1:50=generic");
    Ctl ctl(1, 0x50);
    // Lengths above 32 return -EINVAL before any bus attempt, while 32 itself is sent as one
    // write.
    std::vector<uint8_t> data(300, 0xEE);
    // 300 would have gone out as a 44-byte length cut to 32, 33 as 32 bytes.
    for (unsigned len : {33u, 256u, 300u})
        EXPECT_EQ(ctl.write_block_data(0x00, data.data(), len), -EINVAL) << len;
    EXPECT_EQ(readI2cState(1, 0x50).attempts, 0) << "nothing was sent";
    EXPECT_EQ(ctl.write_block_data(0x00, data.data(), 32), 0);
    EXPECT_EQ(readI2cState(1, 0x50).writes.size(), 1u);

    // A read longer than a block reads one block and says so.
    std::vector<uint8_t> buf(300, 0);
    EXPECT_EQ(ctl.read_block_data(0x00, buf.data(), 300), 32);
}

TEST_F(I2cBus, FailuresToOpenOrBindArePrintedAndSurfaceAsErrors)
{
    useI2cBuses("1:3c=ssd1306");
    // The open fails on the missing bus 6, which leaves device() at -1 and makes both operations
    // return negative values. The rfind check requires the error text to end stderr, with the
    // class name appended.
    testing::internal::CaptureStderr();
    {
        Ctl missing(6, 0x3C);
        EXPECT_EQ(missing.device(), -1);
        EXPECT_LT(missing.write_byte_data(0, 0), 0);
        EXPECT_LT(missing.read_byte_data(0), 0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error: Could not open i2c device: No such file or directory\n (on I2CCtlI)"),
              err.size() - std::strlen("Error: Could not open i2c device: No such file or directory\n (on I2CCtlI)"))
        << err;

    testing::internal::CaptureStderr();
    Ctl nobody(1, 0x51);
    // The write still fails, because nothing answers at 0x51.
    EXPECT_GE(nobody.device(), 0) << "an empty address still opens the bus";
    EXPECT_LT(nobody.write_byte_data(0, 0), 0);
    testing::internal::GetCapturedStderr();
}

TEST_F(I2cBus, DescriptorZeroIsClosedLikeAnyOther)
{
    // A service started with standard input closed gets descriptor 0 for
    // the bus; it must be released with the device.
    useI2cBuses("1:3c=ssd1306");
    // Closing 0 first makes the open inside Ctl get the lowest free descriptor, which is 0. After
    // the block, fcntl on 0 must fail, and the saved copy then restores standard input.
    const int saved = dup(0);
    close(0);
    {
        Ctl ctl(1, 0x3C);
        ASSERT_EQ(ctl.device(), 0);
    }
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 leaked";
    dup2(saved, 0);
    close(saved);
}

}  // namespace
