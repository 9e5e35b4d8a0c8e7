// The status screen shows texts that other programs leave in shared memory:
// whatever bytes those fields hold, a widget keeps at most its 20 characters
// (or the field's size, when smaller), never reads past the field, and
// draws without touching memory outside the frame buffer.
#include <cstdint>
#include <cstring>

#include "ssd1306.h"
#include "tarvex/status_widgets.h"

// The kit's port layer: no display here.
void ssd1306_Reset() {}
void ssd1306_Delay(uint32_t) {}
uint32_t ssd1306_GetTick()
{
    return 0;
}
void ssd1306_WriteCommand(uint8_t) {}
void ssd1306_WriteData(const uint8_t*, std::size_t) {}
uint8_t ssd1306_I2C_Mem_Write(uint16_t, uint16_t, const uint8_t*, uint16_t)
{
    return 255;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // First bytes: placement and style; the rest: the field's bytes, copied
    // to a buffer of exactly that size so ASan sees any over-read.
    const uint8_t x = data[0], y = data[1], style = data[2];
    const size_t n = size - 3;
    char* field = new char[n ? n : 1];
    std::memcpy(field, data + 3, n);

    const SSD1306_Font_t& font = style & 1 ? Font_11x18 : Font_6x8;
    Text text(x, y, font, static_cast<Text::Align>((style >> 1) % 3),
              style & 8 ? Text::TYPING : Text::NONE);
    text.setInversed(style & 16);
    text.setText(field, n);
    const size_t limit = n < Text::kMaxLen ? n : Text::kMaxLen;
    if (text.len() > limit || std::strlen(text.text()) != text.len() || std::memcmp(text.text(), field, text.len()))
        __builtin_trap();
    for (int i = 0; i < 12; ++i)
        text.draw();

    SimCardExt sim(x, y, style);
    sim.setInserted(style & 32);
    sim.setSelected(style & 64);
    sim.draw();
    NetworkInfo info(x, y);
    info.setType(static_cast<NetworkInfo::Type>(static_cast<int8_t>(style)));
    info.draw();
    delete[] field;
    return 0;
}
