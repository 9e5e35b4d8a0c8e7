#pragma once
// Line-level editing of a hostapd configuration file, read as hostapd reads
// it: a line starting with "#" is a comment, any other line is key=value with
// the key being everything before the first "="; a "bss=" line starts the
// block of a further BSS.

#include <string>
#include <string_view>

namespace tarvex::hostapd {

// The key of one line (without its line feed); empty for comments, blank
// lines and lines without "=".
std::string_view keyOf(std::string_view line);

// `text` with every `key` line of the primary BSS (before the first "bss="
// line) set to `value`; when there is none, one is added after the primary
// BSS's last key line. All other bytes are kept. Throws
// std::invalid_argument when `key` or `value` holds CR, LF or NUL, or `key`
// holds "=".
std::string setPrimaryValue(std::string_view text, std::string_view key, std::string_view value);

}  // namespace tarvex::hostapd
