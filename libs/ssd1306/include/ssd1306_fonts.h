#pragma once
// Fixed-cell bitmap fonts of printable ASCII (32-126).

#include <cstdint>

struct SSD1306_Font_t {
    uint8_t width;              // glyph cell width in pixels (at most 16)
    uint8_t height;             // glyph cell height in pixels
    const uint16_t* data;       // `height` rows per glyph, bit 15 = leftmost pixel
    const uint8_t* char_width;  // per-character widths; null: every glyph is `width` wide
};

extern const SSD1306_Font_t Font_6x8;
extern const SSD1306_Font_t Font_11x18;
