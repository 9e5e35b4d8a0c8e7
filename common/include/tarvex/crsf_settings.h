#pragma once
// The peer of the CRSF serial link. The store keeps the CRSF settings as
// plain top-level keys, so this class only names the modes.

#include <cstdint>
#include <string>

class CrsfSettings {
public:
    enum CrsfMode : std::int32_t { TX = 0, FC = 1 };

    // Case-insensitive "FC" is FC; every other text is TX.
    static CrsfMode strToCrsfMode(std::string text);
    static std::string crsfModeToStr(CrsfMode mode);
    // CRSF device address of the peer: 0xEE transmitter module, 0xC8 flight
    // controller.
    static std::uint8_t modeToCrsfAddr(CrsfMode mode);
};
