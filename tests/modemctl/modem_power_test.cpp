// sandbox: --preload @BIN@/tests/peers/libgpio-double.so
// Modem power and reset pulses on the GPIO double, with their timing.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpio_double.h"
#include "log_capture.h"
#include "tarvex/globals.h"
#include "tarvex/modem_ctl.h"

using testsupport::LogCapture;
using tarvex::level;

namespace {

class ModemPower : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpiodouble::reset();
        m_saved = tarvex::Globals::m_board_config;
    }
    void TearDown() override { tarvex::Globals::m_board_config = m_saved; }

    static void usePins()
    {
        tarvex::Globals::m_board_config.modem_pwrkey_gpio = GpioConfig{"lte-pwrkey", "gpiochip1", 8, GpioDirection::OUTPUT};
        tarvex::Globals::m_board_config.modem_reset_gpio = GpioConfig{"lte-reset", "gpiochip1", 9, GpioDirection::OUTPUT};
    }

    // The levels driven on one line of gpiochip1 so far.
    static std::vector<gpiodouble::Write> levelWrites(int line)
    {
        std::vector<gpiodouble::Write> w;
        for (const auto& x : gpiodouble::writes())
            if (x.chip == "gpiochip1" && x.line == line && !x.request)
                w.push_back(x);
        return w;
    }

    // The levels driven on one line and how long each lasted before the next, in ms.
    static void expectPulse(int line, long highMs)
    {
        const std::vector<gpiodouble::Write> w = levelWrites(line);
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[0].value, 0);
        EXPECT_EQ(w[1].value, 1);
        EXPECT_EQ(w[2].value, 0);
        const long low = (w[1].ns - w[0].ns) / 1000000;
        const long high = (w[2].ns - w[1].ns) / 1000000;
        // Sleeps may overrun on a loaded machine, never end early; the upper
        // bound still tells a 0.5 s pulse from a 2.6 s one.
        EXPECT_GE(low, 500);
        EXPECT_LT(low, 1500);
        EXPECT_GE(high, highMs);
        EXPECT_LT(high, highMs + 1000);
        EXPECT_EQ(gpiodouble::requestOf("gpiochip1", line), "");  // released afterwards
        EXPECT_EQ(gpiodouble::level("gpiochip1", line), 0);
    }

    // The power key pressed for the power-off's whole 2.6 s, then, not
    // overlapping it, for the power-on's 0.5 s.
    static void expectPowerOffThenOn()
    {
        const std::vector<gpiodouble::Write> w = levelWrites(8);
        ASSERT_EQ(w.size(), 6u);
        const int levels[] = {0, 1, 0, 0, 1, 0};
        for (size_t i = 0; i < w.size(); ++i)
            EXPECT_EQ(w[i].value, levels[i]) << "write " << i;
        EXPECT_GE((w[2].ns - w[1].ns) / 1000000, 2600);
        EXPECT_GE((w[5].ns - w[4].ns) / 1000000, 500);
        EXPECT_EQ(gpiodouble::requestOf("gpiochip1", 8), "");
        EXPECT_EQ(gpiodouble::level("gpiochip1", 8), 0);
    }

    tarvex::BoardConfig m_saved;
};

}  // namespace

TEST_F(ModemPower, BoardWithoutLinesDrivesNothing)
{
    LogCapture log;
    ModemCtlI::setPowerState(true);
    ModemCtlI::setPowerState(false);
    ModemCtlI::reset();
    EXPECT_TRUE(log.contains(level::err, "Modem power pin not assigned"));
    EXPECT_TRUE(log.contains(level::err, "Modem reset pin not assigned"));
    EXPECT_FALSE(log.contains("Modem power: "));
    EXPECT_TRUE(gpiodouble::writes().empty());
}

TEST_F(ModemPower, SwitchingOnHoldsThePowerKeyHighForHalfASecond)
{
    usePins();
    LogCapture log;
    ModemCtlI::setPowerState(true);
    EXPECT_TRUE(log.contains(level::debug, "Modem power: ON"));
    expectPulse(8, 500);
}

TEST_F(ModemPower, SwitchingOffHoldsThePowerKeyHighFor2600Ms)
{
    usePins();
    LogCapture log;
    ModemCtlI::setPowerState(false);
    EXPECT_TRUE(log.contains(level::debug, "Modem power: OFF"));
    expectPulse(8, 2600);
}

TEST_F(ModemPower, ResetPulsesTheResetLine)
{
    usePins();
    LogCapture log;
    ModemCtlI::reset();
    EXPECT_TRUE(log.contains(level::debug, "Modem reset"));
    expectPulse(9, 300);
}

TEST_F(ModemPower, LineHeldElsewhereLogsEveryFailedWrite)
{
    usePins();
    gpiodouble::hold("gpiochip1", 9, "someone-else");
    LogCapture log;
    ModemCtlI::reset();
    int failures = 0;
    for (const auto& l : log.lines())
        failures += l.lvl == level::err && l.text.find("GPIO") == 0;
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(gpiodouble::requestOf("gpiochip1", 9).rfind("someone-else", 0), 0u);
}

// The power-off press outlasts its caller: the call returns at once, the key
// stays high for the full 2.6 s all the same, and a press made meanwhile (a
// restarted program switching the modem on) waits for it to end instead of
// overlapping it.
TEST_F(ModemPower, PowerOffInTheBackgroundHoldsTheKeyItsFullTimeAndTheNextPressWaits)
{
    usePins();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    ModemCtlI::startPowerOff();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_TRUE(log.contains(level::debug, "Modem power: OFF"));

    ModemCtlI::setPowerState(true);
    expectPowerOffThenOn();
}

// A power-on that may be stopped, made while the previous run's power-off
// press is under way, waits for that press to end and then makes its own.
TEST_F(ModemPower, PowerOnUnlessStoppingWaitsForAPressUnderWayThenPresses)
{
    usePins();
    ModemCtlI::startPowerOff();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ModemCtlI::powerOnUnlessStopping([] { return false; }));
    // The power-off's 0.5 s low and 2.6 s high, then the power-on's own press.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3600));
    expectPowerOffThenOn();
}

// A program stopped while its power-on waits for the previous run's
// power-off press gives the press up: the key is not raised again, and the
// wait ends with the stop, neither before it nor with the press under way.
std::atomic<bool> pressStopped{false};

TEST_F(ModemPower, PowerOnWaitingForAPressUnderWayIsGivenUpOnAStop)
{
    usePins();
    pressStopped = false;
    ModemCtlI::startPowerOff();
    const auto start = std::chrono::steady_clock::now();
    std::thread stop([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pressStopped = true;
    });
    EXPECT_FALSE(ModemCtlI::powerOnUnlessStopping([] { return pressStopped.load(); }));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(1));
    stop.join();
    // Only the power-off press: low, high, low.
    ASSERT_GE(gpiodouble::waitForWrites(4, 5000).size(), 4u);  // its request, then three levels
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int> levels;
    for (const auto& x : gpiodouble::writes())
        if (x.chip == "gpiochip1" && x.line == 8 && !x.request)
            levels.push_back(x.value);
    EXPECT_EQ(levels, (std::vector<int>{0, 1, 0}));
}

// Without a stop the power-on is the plain press; with one asked before it
// began nothing is driven.
TEST_F(ModemPower, PowerOnUnlessStoppingPressesOnlyWhileNotStopping)
{
    usePins();
    EXPECT_FALSE(ModemCtlI::powerOnUnlessStopping([] { return true; }));
    for (const auto& x : gpiodouble::writes())
        EXPECT_NE(x.value, 1);
    gpiodouble::reset();
    EXPECT_TRUE(ModemCtlI::powerOnUnlessStopping([] { return false; }));
    expectPulse(8, 500);
}

TEST_F(ModemPower, PowerOffInTheBackgroundWithoutALineDrivesNothing)
{
    LogCapture log;
    ModemCtlI::startPowerOff();
    EXPECT_TRUE(log.contains(level::err, "Modem power pin not assigned"));
    EXPECT_TRUE(gpiodouble::writes().empty());
}
