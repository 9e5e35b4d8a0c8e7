/*
 * Maps the CRSF mode to and from its text and to a one-byte address. Any text other than "FC", in
 * any case, means TX.
 */
#include "tarvex/crsf_settings.h"

#include "settings/json_fields.h"

CrsfSettings::CrsfMode CrsfSettings::strToCrsfMode(std::string text)
{
    return tarvex::settings::upperCase(std::move(text)) == "FC" ? FC : TX;
}

std::string CrsfSettings::crsfModeToStr(CrsfMode mode)
{
    return mode == FC ? "FC" : "TX";
}

std::uint8_t CrsfSettings::modeToCrsfAddr(CrsfMode mode)
{
    return mode == TX ? 0xEE : 0xC8;
}
