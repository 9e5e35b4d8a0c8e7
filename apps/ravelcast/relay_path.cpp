#include "relay_path.h"

namespace {

constexpr std::string_view kPrefix = "/connect?name=";
constexpr std::string_view kSeparator = "&partnerName=";

// The "C" locale's white space, which is what \s means to std::regex there.
bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::optional<RelayPath> matchRelayPath(std::string_view path)
{
    if (path.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    const std::string_view rest = path.substr(kPrefix.size());
    for (char c : rest)
        if (isSpace(c))
            return std::nullopt;
    // Greedy name: the last separator with at least one character on each side.
    if (rest.size() < kSeparator.size() + 2)
        return std::nullopt;
    for (std::size_t pos = rest.size() - kSeparator.size() - 1;; --pos) {
        if (rest.compare(pos, kSeparator.size(), kSeparator) == 0 && pos > 0)
            return RelayPath{std::string(rest.substr(0, pos)), std::string(rest.substr(pos + kSeparator.size()))};
        if (pos == 0)
            return std::nullopt;
    }
}
