/*
 * Implements the settings readers. Each finds one member through memberOf, which logs and yields
 * nothing when the section is no object. It then checks the member's JSON type and returns the
 * value, or logs through logWrongType and returns the fallback. A missing member is not logged.
 * kindOf names only the type in every message.
 */
#include "settings/json_fields.h"

#include <cctype>
#include <cmath>

#include "tarvex/logger.h"

using nlohmann::json;
using tarvex::Logger;
using tarvex::level;

namespace tarvex::settings {

namespace {

// The type of a value as the error line names it. Never the value itself:
// it may be a password.
const char* kindOf(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::object:
        return "an object";
    case json::value_t::array:
        return "an array";
    case json::value_t::string:
        return "a string";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::binary:
        return "binary data";
    case json::value_t::discarded:
        return "a discarded value";
    default:
        // The signed, unsigned and floating number types all fall here.
        return "a number";
    }
}

// The member `key`, or nullptr when it is missing or the section is no object.
const json* memberOf(const json& section, const char* key)
{
    if (!section.is_object()) {
        Logger::log(level::err, "Setting '%s' not read: its section is %s, not an object: using its default", key,
                    kindOf(section));
        return nullptr;
    }
    const auto it = section.find(key);
    return it == section.end() ? nullptr : &*it;
}

}  // namespace

void logWrongType(const char* key, const json& found, const char* expected)
{
    Logger::log(level::err, "Setting '%s' is %s, not %s: using its default", key, kindOf(found), expected);
}

bool isSection(const json& value, const char* key)
{
    if (value.is_object())
        return true;
    logWrongType(key, value, "an object");
    return false;
}

std::int32_t readInt32(const json& section, const char* key, std::int32_t fallback)
{
    const json* value = memberOf(section, key);
    if (!value)
        return fallback;
    switch (value->type()) {
    case json::value_t::number_integer:
        // Integers keep their low 32 bits, so 4294967297 reads as 1 and 2147483648 as -2147483648.
        return static_cast<std::int32_t>(value->get<std::int64_t>());
    case json::value_t::number_unsigned:
        return static_cast<std::int32_t>(value->get<std::uint64_t>());
    case json::value_t::number_float: {
        // Fractions are cut toward zero first, so 2.9 gives 2 and -2.9 gives -2. The range test is
        // written negated so that NaN also fails it and gives the fallback.
        const double number = std::trunc(value->get<double>());
        if (!(number >= -2147483648.0 && number <= 2147483647.0)) {
            Logger::log(level::err, "Setting '%s' is a number beyond 32 bits: using its default", key);
            return fallback;
        }
        return static_cast<std::int32_t>(number);
    }
    case json::value_t::boolean:
        // true reads as 1 and false as 0.
        return value->get<bool>() ? 1 : 0;
    default:
        // Null, strings, objects and arrays are logged and give the fallback. A numeric string
        // such as "5" is not converted.
        logWrongType(key, *value, "a number");
        return fallback;
    }
}

std::string readString(const json& section, const char* key, const std::string& fallback)
{
    const json* value = memberOf(section, key);
    if (!value)
        return fallback;
    if (!value->is_string()) {
        logWrongType(key, *value, "a string");
        return fallback;
    }
    return value->get<std::string>();
}

bool readBool(const json& section, const char* key, bool fallback)
{
    const json* value = memberOf(section, key);
    if (!value)
        return fallback;
    if (!value->is_boolean()) {
        logWrongType(key, *value, "a boolean");
        return fallback;
    }
    return value->get<bool>();
}

json readValue(const json& section, const char* key, const json& fallback)
{
    const json* value = memberOf(section, key);
    // No type check: the caller decides, for example through isSection.
    return value ? *value : fallback;
}

std::string upperCase(std::string text)
{
    // Each byte goes through toupper on its own, so multi-byte characters are not treated as one
    // letter.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace tarvex::settings
