// A viewer's "bitrate" reports on their way to the bitrate controller.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_channels.h"
#include "log_capture.h"
#include "streamer_globals.h"
#include "tarvex/adaptive_bitrate_controller.h"

namespace {

// Each case pairs a raw report with what the controller should receive, as (available, incoming);
// an empty `passed` means `handleBitrateMessage` must refuse the text and hand nothing on.
struct Case {
    const char* text;
    std::optional<std::pair<int, int>> passed;  // (available, incoming); empty: refused
};

// Each case gets a fresh log capture and an emptied `seen`, so the checks see only what that one
// message produced. For example, 2500.9 and `true` arrive as 2500 and 1: fractions are cut toward
// zero and booleans count as 0 or 1.
TEST(BitrateReport, ReachesTheControllerOnlyWhenBothNumbersFit)
{
    // 2147483647 and -2147483648 are the two ends of a 32-bit int and pass; one past either end,
    // 1e300 or 2^64-1 is refused.
    const Case cases[] = {
        {R"({"available": 2500, "incoming": 1800})", std::make_pair(2500, 1800)},
        {R"({"available": 2500.9, "incoming": true})", std::make_pair(2500, 1)},
        {R"({"available": 40.7, "incoming": false})", std::make_pair(40, 0)},
        {R"({"available": 2147483647, "incoming": -2147483648})", std::make_pair(2147483647, -2147483647 - 1)},
        // Outside 32 bits: a cast would make up a number (or be undefined).
        {R"({"available": 2147483648, "incoming": 1})", std::nullopt},
        {R"({"available": 1, "incoming": -2147483649})", std::nullopt},
        {R"({"available": 1e300, "incoming": 1})", std::nullopt},
        {R"({"available": 18446744073709551615, "incoming": 1})", std::nullopt},
        // Not numbers, missing keys, not an object, not JSON.
        {R"({"available": "2500", "incoming": 1})", std::nullopt},
        {R"({"available": null, "incoming": 1})", std::nullopt},
        {R"({"available": 2500})", std::nullopt},
        {R"([2500, 1800])", std::nullopt},
        {R"(2500)", std::nullopt},
        {R"({"available": 25)", std::nullopt},
        {"", std::nullopt},
    };
    std::vector<AdaptiveBitrateController::BitrateInfo> seen;
    // The callback pushes each report the controller receives, so an accepted text shows as
    // exactly one entry in `seen`.
    bitrateController.onCalculated([&](const AdaptiveBitrateController::BitrateInfo& info) { seen.push_back(info); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::LogCapture log;
        seen.clear();
        handleBitrateMessage("viewer-1", c.text);
        if (c.passed) {
            ASSERT_EQ(seen.size(), 1u);
            // Copies: the record is packed, its fields cannot be bound to references.
            const int enabled = seen[0].enabled, available = seen[0].available, incoming = seen[0].incoming;
            // `enabled` is not in any case's text, yet every accepted report must reach the
            // controller with it set to 1.
            EXPECT_EQ(enabled, 1);
            EXPECT_EQ(available, c.passed->first);
            EXPECT_EQ(incoming, c.passed->second);
            // An accepted report logs no error line, and a refused one logs at least one.
            EXPECT_FALSE(log.contains(tarvex::level::err, ""));
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_TRUE(log.contains(tarvex::level::err, ""));
        }
        // Every message, accepted or refused, is logged at debug level with the sender's id and
        // its raw text.
        EXPECT_TRUE(log.contains(tarvex::level::debug, std::string("DataChannel: onMessage from 'viewer-1' -> ") + c.text));
    }
}

// 3000000000 would fit in an unsigned 32-bit number but not in an int. It is reported with the
// same line as a missing key, so the log does not tell the two apart.
TEST(BitrateReport, OutOfRangeNumbersGetTheMissingValueLine)
{
    testsupport::LogCapture log;
    handleBitrateMessage("viewer-1", R"({"available": 3000000000, "incoming": 1800})");
    EXPECT_TRUE(log.contains(tarvex::level::err, "json missing 'available' or 'incoming'"));
}

}  // namespace
