// The camera daemon's INI file and the hostapd file are written by other
// software and by hand. Reading must never fail or misplace text, writing the
// model back must read the same, and the hostapd edit must keep every line
// but the primary network name's.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/hostapd_text.h"
#include "tarvex/ini_document.h"

namespace {

std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        lines.push_back(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    }
    return lines;
}

// Multi-line values are written as lines the reader cannot tell from errors,
// and a leading byte-order mark is dropped: both are outside the round trip.
bool roundTrips(const nlohmann::json& document)
{
    for (const auto& [section, keys] : document.items()) {
        if (section.rfind("\xEF\xBB\xBF", 0) == 0)
            return false;
        for (const auto& [key, value] : keys.items()) {
            if (key.rfind("\xEF\xBB\xBF", 0) == 0 || value.get_ref<const std::string&>().find('\n') != std::string::npos)
                return false;
        }
    }
    return true;
}

void checkIni(std::string_view text)
{
    const nlohmann::json document = tarvex::ini::parseDocument(text);
    const std::string written = tarvex::ini::writeDocument(document, " = ");
    if (roundTrips(document) && tarvex::ini::parseDocument(written) != document)
        __builtin_trap();
}

void checkHostapd(std::string_view text)
{
    const std::string edited = tarvex::hostapd::setPrimaryValue(text, "ssid", "fuzz");

    // Drop the primary BSS's ssid lines from the input and our own from the
    // output: what remains must be the same lines in the same order.
    std::vector<std::string_view> before, after;
    bool primary = true;
    for (auto line : linesOf(text)) {
        const auto key = tarvex::hostapd::keyOf(line);
        primary = primary && key != "bss";
        if (!(primary && key == "ssid"))
            before.push_back(line);
    }
    int ours = 0;
    primary = true;
    for (auto line : linesOf(edited)) {
        const auto key = tarvex::hostapd::keyOf(line);
        primary = primary && key != "bss";
        if (primary && key == "ssid") {
            // A line set keeps the CR LF end of the line it replaced or follows.
            if (line != "ssid=fuzz" && line != "ssid=fuzz\r")
                __builtin_trap();
            ++ours;
        } else {
            after.push_back(line);
        }
    }
    if (ours == 0 || before != after)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkIni(text);
    checkHostapd(text);
    return 0;
}
