/*
 * Parses one message's text. The parse callback throws once nesting passes kMaxSignallingDepth,
 * and that or any parse error becomes an empty result with its text in `error`.
 */
#include "signalling_message.h"

#include <stdexcept>

std::optional<nlohmann::json> parseSignallingText(const std::string& text, std::string& error)
{
    try {
        return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxSignallingDepth)
                throw std::invalid_argument("JSON nested deeper than " + std::to_string(kMaxSignallingDepth));
            return true;
        });
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}
