// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --preload @BIN@/tests/peers/i2c/libi2c-double.so
// sandbox: --preload @BIN@/tests/peers/libgpio-double.so --preload @BIN@/tests/peers/libpower-key-board.so
// tarvex-connect from start to stop: the initial record, the SIM module's
// version block, SIM power off on the first pass and on once the panel
// decides, and a clean stop with the LED off and the modem powered off last.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "connect_lab.h"
#include "gpio_double.h"
#include "i2c_double_state.h"
#include "tarvex/file_lock.h"
#include "tarvex/shared_records.h"
#include "wait_until.h"

using namespace connectlab;
using testsupport::FakeQmiModem;

namespace {

const nlohmann::json kTwoSims = {{"sims", {{{"state", 1}, {"upin", 0}}, {{"state", 1}, {"upin", 0}}}}};

using ConnectStartup = PanelBench;

// True while the process has the settings file open (the library's start-up,
// before main, waiting for its lock).
bool opensTheSettings(pid_t pid)
{
    std::error_code gone;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone))
        if (std::filesystem::read_symlink(fd.path(), gone) == "/opt/tarvex/params.json")
            return true;
    return false;
}

void expectNormalStop(Program& program, std::chrono::steady_clock::time_point stop)
{
    EXPECT_EQ(program.wait(2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
    // The modem switched on, and off as the last line.
    ASSERT_FALSE(program.lines().empty());
    EXPECT_NE(program.lines().back().find("Modem power pin not assigned"), std::string::npos)
        << program.lines().back();
    EXPECT_EQ(program.count("Modem power pin not assigned"), 2);
}

}  // namespace

TEST_F(ConnectStartup, InitialRecordVersionBlockThenSimPowerOffAndOn)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    Program program(modem.devicePath());

    ASSERT_TRUE(program.waitFor("Power SIM is disabled"));
    // Every slot powered off on the first pass, before the panel decided.
    EXPECT_EQ(modem.requests("UIM.PowerOffSim").size(), 2u);
    EXPECT_TRUE(modem.requests("UIM.PowerOnSim").empty());

    tarvex::ExternalModuleData record{};
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return tarvex::SharedExternalModule::read(record) == 0 && std::strcmp(record.state_str, "Initialization...") == 0; },
        15s));
    EXPECT_EQ(record.state_source, 254);
    EXPECT_EQ(record.state, 254);
    EXPECT_STREQ(record.status_str, "");

    testsupport::dumpI2cState();
    const auto sim = testsupport::readI2cState(0, 0x3b);
    ASSERT_TRUE(sim.present);
    EXPECT_EQ(sim.writes.at(0), "01: 02 01 09 01 00");

    // Automatic SIM choice: the panel powers the SIMs from its first pass.
    ASSERT_TRUE(testsupport::waitUntil([&] { return modem.requests("UIM.PowerOnSim").size() >= 2; }, 20s));
    // Slot 1 preferred and inserted: selected on the module.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            testsupport::dumpI2cState();
            return testsupport::readI2cState(0, 0x3b).regs[0x21] == 0x01;
        },
        5s));

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(3s), 0);
    ASSERT_FALSE(program.lines().empty());
    EXPECT_NE(program.lines().back().find("Modem power pin not assigned"), std::string::npos) << program.lines().back();
    EXPECT_EQ(program.count("Modem power pin not assigned"), 2);
    testsupport::dumpI2cState();
    const auto led = testsupport::readI2cState(0, 0x45);
    ASSERT_TRUE(led.present);
    ASSERT_GE(led.writes.size(), 2u);
    // The LED driver's shutdown is the last thing the LED receives.
    EXPECT_EQ(led.regs.at(0x01), 0x00);
    EXPECT_EQ(led.regs.at(0x30), 0x00);
}

TEST_F(ConnectStartup, StopSignalWhileTheSettingsFileIsLockedEndsTheProgram)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    std::optional<FileLock> lock;
    lock.emplace("/opt/tarvex/params.json", 10, 1);
    Program program(modem.devicePath());
    // The library's own load before main gives up on the lock after about
    // 1 s; main then powers the modem on, installs its handler and waits on
    // the lock again for its settings load.
    ASSERT_TRUE(program.waitFor("Modem power pin not assigned", 15s));
    std::this_thread::sleep_for(200ms);
    program.signal(SIGTERM);
    std::this_thread::sleep_for(100ms);
    lock.reset();
    EXPECT_EQ(program.wait(4s), 0);
    EXPECT_EQ(program.count("Power SIM is disabled"), 0);
}

TEST_F(ConnectStartup, NoWanInterfaceLogsBothLinesAndInterruptStops)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net(false);
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("Interface name 'wwan0' not found"));
    ASSERT_TRUE(program.waitFor("Modem not found. Skipped"));
    EXPECT_TRUE(modem.requests("UIM.GetCardStatus").empty());
    program.signal(SIGINT);
    EXPECT_EQ(program.wait(3s), 0);
}

TEST_F(ConnectStartup, StopAtAnyMomentOfStartUpEndsWithin2s)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    enum class Moment { AtOnce, PanelStartPause, FirstSimPowerStep, LoopPause };
    struct Case {
        const char* name;
        Moment moment;
        int signal;
    };
    const Case cases[] = {
        {"at once", Moment::AtOnce, SIGTERM},
        {"panel's start pause", Moment::PanelStartPause, SIGINT},
        {"first SIM power step", Moment::FirstSimPowerStep, SIGTERM},
        {"loop's pause", Moment::LoopPause, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system("rm -f /tmp/i2c-double/*");
        const size_t cardQueries = modem.requests("UIM.GetCardStatus").size();
        Program program(modem.devicePath());
        switch (c.moment) {
        case Moment::AtOnce:
            break;
        case Moment::PanelStartPause:
            // The SIM module has its version block: the panel pauses 1 s.
            ASSERT_TRUE(testsupport::waitUntil(
                [] {
                    const auto writes = testsupport::readI2cState(0, 0x3b).writes;
                    return std::find(writes.begin(), writes.end(), "01: 02 01 09 01 00") != writes.end();
                },
                15s));
            break;
        case Moment::FirstSimPowerStep:
            ASSERT_TRUE(testsupport::waitUntil(
                [&] { return modem.requests("UIM.GetCardStatus").size() > cardQueries; }, 15s));
            break;
        case Moment::LoopPause:
            ASSERT_TRUE(program.waitFor("Power SIM is disabled"));
            break;
        }
        const auto stop = std::chrono::steady_clock::now();
        program.signal(c.signal);
        const int code = program.wait(2s);
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
        if (c.moment == Moment::AtOnce) {
            // Before main's handler exists the signal's default action ends it.
            EXPECT_TRUE(code == 0 || code == 128 + c.signal) << code;
            continue;
        }
        EXPECT_EQ(code, 0);
        ASSERT_FALSE(program.lines().empty());
        EXPECT_NE(program.lines().back().find("Modem power pin not assigned"), std::string::npos)
            << program.lines().back();
        const auto led = testsupport::readI2cState(0, 0x45);
        ASSERT_TRUE(led.present);
        EXPECT_EQ(led.regs.at(0x01), 0x00);  // the LED driver's shutdown came last
        EXPECT_EQ(led.regs.at(0x30), 0x00);
    }
}


// A stop while the library still starts up before main (here waiting for
// the settings file's lock, which it gives up after about 1 s) reaches the
// stop handler once that is in place: the program ends as after any stop.
TEST_F(ConnectStartup, StopBeforeMainEndsLikeAnyStop)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        std::optional<FileLock> lock;
        lock.emplace("/opt/tarvex/params.json", 10, 1);
        Program program(modem.devicePath());
        ASSERT_TRUE(testsupport::waitUntil([&] { return isTheProgram(program.pid()) && opensTheSettings(program.pid()); },
                                           10s));
        const auto stop = std::chrono::steady_clock::now();
        program.signal(signal);
        lock.reset();
        expectNormalStop(program, stop);
    }
}

// A stop sent as soon as the program runs its own code after the exec (the
// dynamic loader's work before that is no code of the program's), and a few
// moments later, while the library and main start up.
TEST_F(ConnectStartup, StopRightAfterExecEndsLikeAnyStop)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    const std::chrono::milliseconds delays[] = {0ms, 0ms, 0ms, 1ms, 2ms, 5ms, 10ms, 20ms};
    for (const auto delay : delays) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms after the program's first code");
        Program program(modem.devicePath());
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!runsItsOwnCode(program.pid()) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50us);
        std::this_thread::sleep_for(delay);
        const auto stop = std::chrono::steady_clock::now();
        program.signal(delay.count() % 2 ? SIGINT : SIGTERM);
        expectNormalStop(program, stop);
    }
}

namespace {

// The power-key line's levels (gpiochip1 line 8) as driven so far.
std::vector<int> powerKeyLevels()
{
    std::vector<int> levels;
    for (const auto& w : gpiodouble::writes())
        if (w.chip == "gpiochip1" && w.line == 8 && !w.request)
            levels.push_back(w.value);
    return levels;
}

}  // namespace

// A board with the modem's power-key line and the settings file locked by
// another process: a stop is not held back by the power-on press nor by the
// settings load's wait for the lock. A stop before the key went high leaves
// the modem alone (no power-off either); one during the press lets it end and
// powers the modem off again.
TEST_F(ConnectStartup, StopDuringPowerOnWithTheSettingsLockedEndsWithin2s)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kTwoSims);
    Network net;
    enum class Moment { AfterStart, KeyRaised };
    struct Case {
        const char* name;
        Moment moment;
    };
    const Case cases[] = {
        {"0.2 s into the library's wait for the settings lock", Moment::AfterStart},
        {"the power-on press has raised the key", Moment::KeyRaised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpiodouble::reset();
        SettingsLockHolder locked;
        Program program(modem.devicePath(), {}, "TARVEX_TEST_POWER_KEY=1");
        if (c.moment == Moment::AfterStart) {
            ASSERT_TRUE(testsupport::waitUntil(
                [&] { return runsItsOwnCode(program.pid()) && opensTheSettings(program.pid()); }, 10s));
            std::this_thread::sleep_for(200ms);
        } else
            ASSERT_TRUE(testsupport::waitUntil([] { return powerKeyLevels().size() >= 2; }, 15s));
        const auto stop = std::chrono::steady_clock::now();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(2s), 0);
        // The power-off press's own process may keep the output open longer.
        EXPECT_LT(program.endedAt() - stop, 2s);
        EXPECT_EQ(program.count("Power SIM is disabled"), 0);
        if (c.moment == Moment::AfterStart) {
            EXPECT_TRUE(powerKeyLevels().empty() || powerKeyLevels() == std::vector<int>{0});
        } else {
            // The whole power-on press, then the whole power-off press.
            EXPECT_TRUE(testsupport::waitUntil([] { return powerKeyLevels().size() >= 6; }, 6s));
            EXPECT_EQ(powerKeyLevels(), (std::vector<int>{0, 1, 0, 0, 1, 0}));
        }
        // The next case starts once this run's power-off press, if any, has
        // let go of the press lock.
        { FileLock pressesDone("/tmp/modem-power.lock", 50, 100); }
    }
}
