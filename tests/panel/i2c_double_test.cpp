// sandbox: --preload @BIN@/tests/peers/i2c/libi2c-double.so
// What other tests rely on in the I2C double: a program driving the panel
// in one process while the test watches the models' state files and
// changes a register from another, and everything else left alone.

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "i2c_double_state.h"
#include "status_screen_layout.h"
#include "tarvex/external_sim_module.h"
#include "tarvex/i2c_manager.h"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;
using tarvex::i2c::ExternalModuleSIMCtlI;

namespace {

// Polls `done` every 10 ms for at most two seconds.
bool waitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 200; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(I2cDouble, StateIsReadableAndWritableFromAnotherProcess)
{
    useI2cBuses("1:3c=ssd1306,3b=sim/20=01");
    ChildProcess panel([] {
        // A panel loop as the uplink manager runs it, until slot 2 shows up.
        std::freopen("/dev/null", "w", stdout);  // keep the scan table out of the test's output
        tarvex::i2c::Manager manager("1");
        manager.makeCtl(tarvex::i2c::CtlType::DISPLAY);
        manager.makeCtl(tarvex::i2c::CtlType::EXTERNAL);
        auto screen = makeStatusScreen();
        screen.uiInit();
        ExternalModuleSIMCtlI module(0x01, 0x20, 0x21);
        ExternalModuleSIMCtlI::SimMap sims{{1, {}}, {2, {}}};
        for (int pass = 0; pass < 300; ++pass) {
            module.getSimInserted(sims);
            sims[1].selected = sims[1].inserted && !sims[2].inserted;
            sims[2].selected = sims[2].inserted;
            module.setSimSelected(sims);
            for (const auto& [slot, sim] : sims) {
                screen.setSimInserted(slot, sim.inserted);
                screen.setSimSelected(slot, sim.selected);
            }
            screen.uiRedraw();
            if (sims[2].selected)
                return 0;
            std::this_thread::sleep_for(10ms);
        }
        return 1;
    });

    ASSERT_TRUE(waitFor([] { return readI2cState(1, 0x3B).writes.size() >= 1; }));
    EXPECT_EQ(readI2cState(1, 0x3B).writes.back(), "21: 01") << "slot 1 selected";
    ASSERT_TRUE(waitFor([] { return fs::exists(i2cStatePath(1, 0x3C) + ".png"); }));
    EXPECT_EQ(readI2cState(1, 0x3C).fields.at("display"), "on");

    setI2cInputs(1, 0x3B, {{0x20, 0x03}});  // a card goes into slot 2
    EXPECT_EQ(panel.wait(), 0);
    EXPECT_EQ(readI2cState(1, 0x3B).writes.back(), "21: 02");
    const auto ram = readI2cState(1, 0x3C).ram;
    ASSERT_EQ(ram.size(), 64u);
    EXPECT_EQ(ram[26].substr(0, 20), "........####........") << "slot 2's selection chevron";
    EXPECT_EQ(ram[26].substr(108, 20), std::string(20, '.')) << "slot 1's chevron erased";
}

TEST(I2cDouble, AnswersOnlyForConfiguredBusesAndAddresses)
{
    useI2cBuses("1:3c=ssd1306");
    EXPECT_EQ(open("/dev/i2c-2", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    const int fd = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x80), -1);
    EXPECT_EQ(errno, EINVAL);
    const uint8_t byte = 0;
    EXPECT_EQ(write(fd, &byte, 1), -1) << "no address bound yet";
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x10), 0);
    EXPECT_EQ(write(fd, &byte, 1), -1);
    EXPECT_EQ(errno, ENXIO) << "nobody at 0x10";
    close(fd);

    // Other files pass through untouched.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    EXPECT_EQ(write(pipefd[1], "ok", 2), 2);
    char buf[2];
    EXPECT_EQ(read(pipefd[0], buf, 2), 2);
    close(pipefd[0]);
    close(pipefd[1]);
    EXPECT_EQ(ioctl(fd, I2C_FUNCS, nullptr), -1) << "a closed descriptor is no longer the double's";
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
