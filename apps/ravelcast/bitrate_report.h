#pragma once
// A viewer's {"available","incoming"} report, as the bitrate controller
// takes it: both read as signed 32-bit numbers (floats cut towards zero,
// booleans 1 and 0). A number outside 32 bits is refused, not wrapped.

#include <optional>
#include <string>

#include "tarvex/adaptive_bitrate_controller.h"

// The report, or empty with `error` set to the line to log.
std::optional<AdaptiveBitrateController::BitrateInfo> parseBitrateReport(const std::string& text, std::string& error);
