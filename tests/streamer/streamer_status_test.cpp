// sandbox: --tmpfs /tmp
// The bitrate record's bytes, the layer's log lines at their mapped levels
// and without secrets, the status lines, and the status LED.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "log_capture.h"
#include "log_secrets.h"
#include "streamer_globals.h"
#include "streamer_status.h"
#include "tarvex/globals.h"
#include "tarvex/gpio_ctl.h"

TEST(AbrRecord, NineBytesFlagThenLittleEndianNumbers)
{
    struct Case {
        std::int32_t available, incoming;
        std::uint8_t flag;
        std::string bytes;
    };
    const Case cases[] = {
        {1000, 800, 0, std::string("\x00\xE8\x03\x00\x00\x20\x03\x00\x00", 9)},
        {-1, INT32_MIN, 1, std::string("\x01\xFF\xFF\xFF\xFF\x00\x00\x00\x80", 9)},
    };
    for (const auto& c : cases) {
        abrEnabledFlag = c.flag;
        writeAbrRecord("/tmp/abr.lock", AdaptiveBitrateController::BitrateInfo(c.available, c.incoming));
        EXPECT_EQ(testsupport::readFile("/tmp/abr.lock"), c.bytes);
    }
}

TEST(AbrRecord, UnwritableRecordIsLoggedAndDropped)
{
    testsupport::LogCapture log;
    writeAbrRecord("/nonexistent-dir/abr.lock", AdaptiveBitrateController::BitrateInfo(1, 2));
    EXPECT_TRUE(log.contains(tarvex::level::err, "Failed to open lock file"));
}

TEST(RtcLog, LayerLevelsMapAndSecretsAreMasked)
{
    const std::pair<rtc::LogLevel, tarvex::level> table[] = {
        {rtc::LogLevel::None, tarvex::level::off},       {rtc::LogLevel::Fatal, tarvex::level::critical},
        {rtc::LogLevel::Error, tarvex::level::err},      {rtc::LogLevel::Warning, tarvex::level::warn},
        {rtc::LogLevel::Info, tarvex::level::info},      {rtc::LogLevel::Debug, tarvex::level::debug},
        {rtc::LogLevel::Verbose, tarvex::level::trace},
    };
    for (const auto& [from, to] : table)
        EXPECT_EQ(loggerLevelFor(from), to);

    testsupport::LogCapture log;
    logsecrets::set({"turn-secret"});
    rtcLogCallback(rtc::LogLevel::Warning, "allocation with turn-secret refused");
    logsecrets::set({});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].lvl, tarvex::level::warn);
    EXPECT_EQ(log.lines()[0].text, "allocation with ******** refused");
}

TEST(StatusLines, WithoutViewersOnlyTheQueueLine)
{
    testsupport::LogCapture log;
    logStatus();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Queue size: 0"});
}

namespace {

// The status LED line, recording what is written to it.
class RecordingLed final : public GpioCtlI {
public:
    GpioResult<bool> init() override { return GpioResult<bool>::ok(true); }
    GpioResult<bool> write(int value) override
    {
        std::lock_guard lock(mutex);
        written.push_back(value);
        return GpioResult<bool>::ok(true);
    }
    GpioResult<int> read() override { return GpioResult<int>::ok(0); }

    std::vector<int> writes()
    {
        std::lock_guard lock(mutex);
        return written;
    }

private:
    std::mutex mutex;
    std::vector<int> written;
};

}  // namespace

// Without a stream the LED's state stands still: the line is written once,
// not a thousand times a second; a change still reaches it, and the loop
// ends with the run flag.
TEST(StatusLed, WritesTheLineOnlyWhenItsStateChanges)
{
    using namespace std::chrono_literals;
    auto owned = std::make_unique<RecordingLed>();
    RecordingLed& led = *owned;
    statusLed = std::move(owned);
    ledState = 0;
    tarvex::Globals::m_threads_started = true;
    auto loop = std::async(std::launch::async, runLedLoop);

    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(led.writes(), std::vector<int>{0});

    ledState = 1;  // a stream starts after a quiet spell
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (led.writes().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(led.writes(), (std::vector<int>{0, 1}));

    tarvex::Globals::m_threads_started = false;
    ASSERT_EQ(loop.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
    statusLed.reset();
}
