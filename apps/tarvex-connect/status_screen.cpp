#include "status_screen.h"

#include <utility>

namespace uplink {

namespace {
// The 10 x 10 icon at the bottom right, rows of two bytes, high bit first.
const uint8_t kIconRows[] = {0x61, 0x80, 0x80, 0x40, 0xAD, 0x40, 0x12, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x12, 0x00, 0xAD, 0x40, 0x80, 0x40, 0x61, 0x80};
const Bitmap_t kIcon = {10, 10, kIconRows};
}  // namespace

tarvex::i2c::Ssd1306CtlI make_status_screen()
{
    tarvex::i2c::Ssd1306CtlI::SimMap sims;
    sims.emplace(1, SimCardExt(0, 0, 1));
    sims.emplace(2, SimCardExt(0, 0, 2));
    const auto& f = Font_6x8;
    const uint8_t bottom = 64 - 8;  // a text line's height above the lower edge
    return tarvex::i2c::Ssd1306CtlI(
        std::move(sims), Data(38, 10), NetworkInfo(48, 0), SignalRatio(48, 0), Bitmap(108, 54, kIcon), Data(118, 54),
        {Text(64, 24, f, Text::CENTER), Text(64, 34, f, Text::CENTER), Text(64, 44, f, Text::CENTER),
         Text(64, 54, f, Text::CENTER), Text(68, 0, f), Text(68, 10, f), Text(0, bottom, f),
         Text(64, 34, f, Text::CENTER, Text::TYPING), Text(64, 44, f, Text::CENTER, Text::TYPING),
         Text(64, 54, f, Text::CENTER, Text::TYPING), Text(68, 0, f), Text(68, 10, f), Text(0, bottom, f)});
}

}  // namespace uplink
