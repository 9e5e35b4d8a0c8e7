#pragma once
// The text of one signalling message as JSON. Nesting deeper than
// kMaxSignallingDepth is refused here: writing such a value back (the debug
// line, a ping's echo) recurses once per level.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

constexpr int kMaxSignallingDepth = 32;

// The parsed value, or nothing with `error` set to the parser's text.
std::optional<nlohmann::json> parseSignallingText(const std::string& text, std::string& error);
