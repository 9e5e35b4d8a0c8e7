/*
 * Turns a viewer's bitrate report into the controller's BitrateInfo, and returns an empty optional
 * with an error line instead of throwing. Both fields must be present and must convert to 32-bit
 * values through toInt32.
 */
#include "bitrate_report.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace {

// A JSON number or boolean as a signed 32-bit value; empty when it does not
// fit (a float cast out of range is undefined) or is not a number.
std::optional<std::int32_t> toInt32(const nlohmann::json& value)
{
    using limits = std::numeric_limits<std::int32_t>;
    // Booleans are checked first: true reads 1 and false reads 0.
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(limits::max()))
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < limits::min() || v > limits::max())
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_float()) {
        // Truncating before the range check lets -0.9 read 0 and 2147483647.5 read 2147483647; NaN
        // and infinities are refused.
        const double v = std::trunc(value.get<double>());
        if (!std::isfinite(v) || v < limits::min() || v > limits::max())
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

constexpr const char* kMissing = "json missing 'available' or 'incoming'";

}  // namespace

std::optional<AdaptiveBitrateController::BitrateInfo> parseBitrateReport(const std::string& text, std::string& error)
{
    // The non-throwing overload: bad text yields a discarded value instead of an exception.
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    if (report.is_discarded()) {
        error = "Bad bitrate report: not JSON";
        return std::nullopt;
    }
    if (!report.is_object() || !report.contains("available") || !report.contains("incoming")) {
        error = kMissing;
        return std::nullopt;
    }
    const auto available = toInt32(report["available"]);
    const auto incoming = toInt32(report["incoming"]);
    // A field that is present but not numeric, or out of range, gets the same message as a missing
    // one.
    if (!available || !incoming) {
        error = kMissing;
        return std::nullopt;
    }
    return AdaptiveBitrateController::BitrateInfo(AdaptiveBitrateController::BitrateInfoData{1, *available, *incoming});
}
