#pragma once
// Readers of one member of a settings section, each with the default used
// when the member is missing. A section that is not an object throws the JSON
// library's type error 306 ("cannot use value() with ..."), a member of the
// wrong kind its type error 302, as nlohmann::json::value() would.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvex::settings {

// Any number or boolean as a signed 32-bit integer: integers keep their low
// 32 bits, fractions are cut toward zero. A floating-point value outside the
// 32-bit range throws out_of_range 406 instead of converting to an
// undefined value.
std::int32_t readInt32(const nlohmann::json& section, const char* key, std::int32_t fallback);

std::string readString(const nlohmann::json& section, const char* key, const std::string& fallback);

// A JSON boolean only.
bool readBool(const nlohmann::json& section, const char* key, bool fallback);

// The member itself, or `fallback` when it is missing.
nlohmann::json readValue(const nlohmann::json& section, const char* key, const nlohmann::json& fallback);

// Byte-wise upper case (C library toupper), for the enumerator texts.
std::string upperCase(std::string text);

}  // namespace tarvex::settings
