#pragma once
// Readers of one member of a settings section, each with the default used
// when the member is missing. A member of the wrong JSON type, and a section
// that is not an object, also give the default, with one error line naming
// the key and the type found: a bad value (the server's settings are merged
// into the file) must never stop a program, and the file keeps it.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvex::settings {

// Any number or boolean as a signed 32-bit integer: integers keep their low
// 32 bits, fractions are cut toward zero. A fraction outside the 32-bit range
// gives the default (it has no defined conversion).
std::int32_t readInt32(const nlohmann::json& section, const char* key, std::int32_t fallback);

// A JSON string only.
std::string readString(const nlohmann::json& section, const char* key, const std::string& fallback);

// A JSON boolean only.
bool readBool(const nlohmann::json& section, const char* key, bool fallback);

// The member itself, or `fallback` when it is missing (or the section is not
// an object).
nlohmann::json readValue(const nlohmann::json& section, const char* key, const nlohmann::json& fallback);

// True for an object; otherwise logs that `key` (a section's name) is not
// one and will read as its defaults.
bool isSection(const nlohmann::json& value, const char* key);

// The error line for a member of the wrong type: "Setting 'KEY' is a
// string, not a number: using its default".
void logWrongType(const char* key, const nlohmann::json& found, const char* expected);

// Byte-wise upper case (C library toupper), for the enumerator texts.
std::string upperCase(std::string text);

}  // namespace tarvex::settings
