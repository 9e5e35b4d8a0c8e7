// sandbox: --preload @BIN@/tests/peers/libgpio-double.so
#include <unistd.h>

#include <cstring>
#include <variant>

#include <gtest/gtest.h>

#include "child_process.h"
#include "gpio_double.h"
#include "tarvex/gpio_ctl.h"

namespace {

// Builds a GpioConfig from chip, line offset, consumer and direction. The struct takes the
// consumer first, so the argument order here differs from the braced initialiser.
GpioConfig line(const char* chip, int offset, const char* consumer, GpioDirection dir)
{
    return GpioConfig{consumer, chip, offset, dir};
}

// Each test starts from gpiodouble::reset(), so lines held and writes logged by an earlier test
// cannot leak into the counts and requestOf results checked here.
class GpioCtlTest : public ::testing::Test {
protected:
    void SetUp() override { gpiodouble::reset(); }
};

TEST(GpioConfig, DescribesTheLine)
{
    // str() gives the chip, then the line offset, then the consumer. The direction is not part of
    // the text.
    EXPECT_EQ(line("gpiochip0", 37, "bind", GpioDirection::INPUT).str(), "gpio: gpiochip0, line: 37, consumer: bind");
    // The description is cut to 254 characters.
    EXPECT_EQ(line("gpiochip0", 1, std::string(400, 'x').c_str(), GpioDirection::INPUT).str().size(), 254u);
}

TEST_F(GpioCtlTest, LineNeverInitialisedReportsAnErrorAndTouchesNothing)
{
    // Without init(), write, read and setDirection all fail with the same text. No write is
    // logged, and requestOf reports the line as unheld with an empty string.
    GpioCtl gpio(line("gpiochip0", 5, "led", GpioDirection::OUTPUT));
    auto w = gpio.write(1);
    ASSERT_FALSE(w.success);
    EXPECT_EQ(w.error(), "GPIO is not initialized");
    auto r = gpio.read();
    ASSERT_FALSE(r.success);
    EXPECT_EQ(r.error(), "GPIO is not initialized");
    auto d = gpio.setDirection(GpioDirection::INPUT);
    ASSERT_FALSE(d.success);
    EXPECT_EQ(d.error(), "GPIO is not initialized");
    EXPECT_TRUE(gpiodouble::writes().empty());
    EXPECT_EQ(gpiodouble::requestOf("gpiochip0", 5), "");
}

TEST_F(GpioCtlTest, OutputStartsLowAndLogsEveryLevel)
{
    {
        GpioCtl gpio(line("gpiochip1", 8, "lte-pwrkey", GpioDirection::OUTPUT));
        auto init = gpio.init();
        ASSERT_TRUE(init.success);
        // A successful result carries a value, and asking it for error() throws
        // std::bad_variant_access, so value and error are exclusive alternatives.
        EXPECT_TRUE(init.value());
        EXPECT_THROW((void)init.error(), std::bad_variant_access);
        // The double labels each request "<consumer> <direction>", here "lte-pwrkey output".
        EXPECT_EQ(gpiodouble::requestOf("gpiochip1", 8), "lte-pwrkey output");
        ASSERT_TRUE(gpio.write(1).success);
        ASSERT_TRUE(gpio.write(0).success);
        // Reading an output returns the last level written, which is 0 after writing 1 and then 0.
        auto r = gpio.read();
        ASSERT_TRUE(r.success);
        EXPECT_EQ(r.value(), 0);
    }
    // The destructor released the line.
    EXPECT_EQ(gpiodouble::requestOf("gpiochip1", 8), "");

    // There are three entries for two writes. The request itself is logged first with the request
    // flag set and level 0, which is how the output starts low. Then come 1 and 0, with timestamps
    // in ns that never go backwards.
    const auto log = gpiodouble::writes();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].request);
    EXPECT_EQ(log[0].value, 0);
    EXPECT_EQ(log[1].value, 1);
    EXPECT_EQ(log[2].value, 0);
    for (const auto& w : log) {
        EXPECT_EQ(w.chip, "gpiochip1");
        EXPECT_EQ(w.line, 8);
    }
    EXPECT_LE(log[0].ns, log[1].ns);
    EXPECT_LE(log[1].ns, log[2].ns);
}

TEST_F(GpioCtlTest, InputFollowsTheLineLevel)
{
    GpioCtl gpio(line("gpiochip0", 37, "bind", GpioDirection::INPUT));
    ASSERT_TRUE(gpio.init().success);
    EXPECT_EQ(gpiodouble::requestOf("gpiochip0", 37), "bind input");
    // The level is changed behind the object's back through the double, and each read must see the
    // new value, so nothing may be cached between reads.
    for (int level : {1, 0, 1}) {
        gpiodouble::setInput("gpiochip0", 37, level);
        auto r = gpio.read();
        ASSERT_TRUE(r.success);
        EXPECT_EQ(r.value(), level);
    }
    // An input cannot be driven.
    auto w = gpio.write(1);
    ASSERT_FALSE(w.success);
    // A failed set reports the str() description followed by strerror of the errno the double gave
    // in parentheses, which is EPERM for an input.
    EXPECT_EQ(w.error(), std::string("GPIO set line failed: gpio: gpiochip0, line: 37, consumer: bind (") +
                             std::strerror(EPERM) + ")");
}

TEST_F(GpioCtlTest, InitFailuresNameTheLineAndTheReason)
{
    gpiodouble::setChips({"gpiochip0"}, 32);
    gpiodouble::hold("gpiochip0", 3, "someone-else");
    struct Case {
        GpioConfig config;
        std::string text;
    } cases[] = {
        {line("gpiochip9", 1, "led", GpioDirection::OUTPUT),
         "GPIO open chip failed: gpio: gpiochip9, line: 1, consumer: led (" + std::string(std::strerror(ENOENT)) + ")"},
        {line("gpiochip0", 32, "led", GpioDirection::OUTPUT),
         "GPIO get line failed: gpio: gpiochip0, line: 32, consumer: led (" + std::string(std::strerror(EINVAL)) + ")"},
        {line("gpiochip0", 3, "led", GpioDirection::OUTPUT),
         "GPIO request line failed: gpio: gpiochip0, line: 3, consumer: led (" + std::string(std::strerror(EBUSY)) +
             ")"},
    };
    for (const auto& c : cases) {
        GpioCtl gpio(c.config);
        auto r = gpio.init();
        ASSERT_FALSE(r.success) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
    // Failed inits leave the other holder's request in place and log no writes.
    EXPECT_EQ(gpiodouble::requestOf("gpiochip0", 3), "someone-else input");
    EXPECT_TRUE(gpiodouble::writes().empty());
}

TEST_F(GpioCtlTest, UnknownDirectionFailsTheRequestWithTheCurrentErrorText)
{
    // Value 3 is none of the named directions. errno is set to EIO first because the error text
    // ends with whatever errno holds, so only the prefix is compared.
    GpioCtl gpio(line("gpiochip0", 4, "x", static_cast<GpioDirection>(3)));
    errno = EIO;
    auto r = gpio.init();
    ASSERT_FALSE(r.success);
    EXPECT_EQ(r.error().rfind("GPIO request line failed: gpio: gpiochip0, line: 4, consumer: x (", 0), 0u);
    EXPECT_EQ(gpiodouble::requestOf("gpiochip0", 4), "");
}

TEST_F(GpioCtlTest, SecondHolderInTheSameProcessIsRefused)
{
    GpioCtl first(line("gpiochip0", 6, "a", GpioDirection::OUTPUT));
    GpioCtl second(line("gpiochip0", 6, "b", GpioDirection::OUTPUT));
    ASSERT_TRUE(first.init().success);
    // A second holder in the same process is refused, and the first one keeps the line and can
    // still drive it.
    EXPECT_FALSE(second.init().success);
    EXPECT_TRUE(first.write(1).success);
    EXPECT_EQ(gpiodouble::level("gpiochip0", 6), 1);
}

TEST_F(GpioCtlTest, ProgramsInTheSandboxShareTheSimulatedChip)
{
    // A second process (as a whole-program test runs one) drives a line and
    // reads the bind button while the test changes it.
    gpiodouble::setInput("gpiochip0", 37, 1);
    // The child's exit code tells where it stopped. It returns 1 if an init or the first write
    // fails, 3 if the button never reads 0 within 500 polls of 2 ms (about a second), and 2 if the
    // final write fails.
    testsupport::ChildProcess child([] {
        GpioCtl led(line("gpiochip1", 26, "led-eth", GpioDirection::OUTPUT));
        GpioCtl bind(line("gpiochip0", 37, "bind", GpioDirection::INPUT));
        if (!led.init().success || !bind.init().success || !led.write(1).success)
            return 1;
        for (int i = 0; i < 500; ++i) {  // until the test releases the button
            auto r = bind.read();
            if (r.success && r.value() == 0)
                return led.write(0).success ? 0 : 2;
            usleep(2000);
        }
        return 3;
    });
    // Waits for the child's first two logged writes, the request at 0 and its write of 1, with
    // 2000 as the limit.
    const auto first = gpiodouble::waitForWrites(2, 2000);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].value, 1);
    EXPECT_EQ(gpiodouble::requestOf("gpiochip1", 26), "led-eth output");
    // Held by the other process: refused here.
    GpioCtl here(line("gpiochip1", 26, "mine", GpioDirection::OUTPUT));
    EXPECT_FALSE(here.init().success);

    // Releasing the button lets the child write 0 and exit with 0, which adds the third log entry.
    gpiodouble::setInput("gpiochip0", 37, 0);
    EXPECT_EQ(child.wait(), 0);
    const auto log = gpiodouble::writes();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].value, 0);
    EXPECT_EQ(gpiodouble::requestOf("gpiochip1", 26), "");  // released when the process ended its objects
}

}  // namespace
