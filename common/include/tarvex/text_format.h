#pragma once
// printf into a string of whatever length the text needs.

#include <cstdarg>
#include <optional>
#include <string>

namespace tarvex {

// The text `format` makes of `args` (which it uses up, as vsnprintf does);
// nothing when the format cannot be applied.
[[gnu::format(printf, 1, 0)]] std::optional<std::string> vformat(const char* format, va_list args);

}  // namespace tarvex
