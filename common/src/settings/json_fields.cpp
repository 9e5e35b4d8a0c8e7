#include "settings/json_fields.h"

#include <cctype>
#include <cmath>

using nlohmann::json;

namespace tarvex::settings {

namespace {

void requireObject(const json& section)
{
    if (!section.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + section.type_name(), &section);
}

std::int32_t toInt32(const json& value)
{
    switch (value.type()) {
    case json::value_t::number_integer:
        return static_cast<std::int32_t>(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return static_cast<std::int32_t>(value.get<std::uint64_t>());
    case json::value_t::number_float: {
        const double number = std::trunc(value.get<double>());
        if (!(number >= -2147483648.0 && number <= 2147483647.0))
            throw json::out_of_range::create(406, "number overflow: " + value.dump() + " is no 32-bit integer",
                                             &value);
        return static_cast<std::int32_t>(number);
    }
    default:
        // Booleans convert; every other type throws type error 302.
        return value.get<std::int32_t>();
    }
}

}  // namespace

std::int32_t readInt32(const json& section, const char* key, std::int32_t fallback)
{
    requireObject(section);
    const auto it = section.find(key);
    return it == section.end() ? fallback : toInt32(*it);
}

std::string readString(const json& section, const char* key, const std::string& fallback)
{
    return section.value(key, fallback);
}

bool readBool(const json& section, const char* key, bool fallback)
{
    return section.value(key, fallback);
}

json readValue(const json& section, const char* key, const json& fallback)
{
    requireObject(section);
    const auto it = section.find(key);
    return it == section.end() ? fallback : *it;
}

std::string upperCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace tarvex::settings
