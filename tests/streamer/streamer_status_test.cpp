// sandbox: --tmpfs /tmp
// The bitrate record's bytes, the layer's log lines at their mapped levels
// and without secrets, and the status lines.

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "log_capture.h"
#include "log_secrets.h"
#include "streamer_status.h"

// Each case writes to the same sandbox path and expects nine bytes: the flag, then available and
// incoming as four bytes each, low byte first.
TEST(AbrRecord, NineBytesFlagThenLittleEndianNumbers)
{
    struct Case {
        std::int32_t available, incoming;
        std::uint8_t flag;
        std::string bytes;
    };
    // -1 and INT32_MIN check that negative values keep their exact bit patterns.
    const Case cases[] = {
        {1000, 800, 0, std::string("\x00\xE8\x03\x00\x00\x20\x03\x00\x00", 9)},
        {-1, INT32_MIN, 1, std::string("\x01\xFF\xFF\xFF\xFF\x00\x00\x00\x80", 9)},
    };
    for (const auto& c : cases) {
        // writeAbrRecord reads the flag from this global, so it must be set before each write.
        abrEnabledFlag = c.flag;
        writeAbrRecord("/tmp/abr.lock", AdaptiveBitrateController::BitrateInfo(c.available, c.incoming));
        EXPECT_EQ(testsupport::readFile("/tmp/abr.lock"), c.bytes);
    }
}

TEST(AbrRecord, UnwritableRecordIsLoggedAndDropped)
{
    testsupport::LogCapture log;
    // The open fails because the directory is missing; the call must log and return without
    // throwing.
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
    // Cleared before the assertions, which may return early, so later tests are not masked.
    logsecrets::set({});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].lvl, tarvex::level::warn);
    // Eight asterisks stand in for an eleven-character secret, so the mask hides its length.
    EXPECT_EQ(log.lines()[0].text, "allocation with ******** refused");
}

TEST(StatusLines, WithoutViewersOnlyTheQueueLine)
{
    testsupport::LogCapture log;
    logStatus();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Queue size: 0"});
}
