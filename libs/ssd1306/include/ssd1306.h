#pragma once
// Frame buffer and drawing kit of a 128x64 SSD1306 OLED controller.
//
// Drawing goes into one process-wide frame buffer; nothing reaches the
// display until ssd1306_UpdateScreen(). Coordinates: x from 0 (left) to 127,
// y from 0 (top) to 63. Every primitive clips to the screen: pixels outside
// it are dropped, never wrapped. Not thread-safe: one thread draws.

#include <cstddef>
#include <cstdint>

#include "ssd1306_fonts.h"
#include "ssd1306_port.h"

constexpr uint8_t SSD1306_WIDTH = 128;
constexpr uint8_t SSD1306_HEIGHT = 64;
constexpr std::size_t SSD1306_BUFFER_SIZE = SSD1306_WIDTH * SSD1306_HEIGHT / 8;

enum SSD1306_COLOR : uint8_t { Black = 0x00, White = 0x01 };

// Resets and configures the controller, clears the buffer and the display.
void ssd1306_Init();
void ssd1306_Fill(SSD1306_COLOR color);
// Sends the whole buffer, page by page.
void ssd1306_UpdateScreen();

void ssd1306_DrawPixel(uint8_t x, uint8_t y, SSD1306_COLOR color);
// Whether the buffer's pixel is lit (false outside the screen).
bool ssd1306_GetPixel(uint8_t x, uint8_t y);

void ssd1306_SetCursor(uint8_t x, uint8_t y);
// Draws one glyph at the cursor (its background in the other colour) and
// advances the cursor by the glyph's width. Returns `ch`, or 0 for a
// character the font has no glyph for (nothing drawn).
char ssd1306_WriteChar(char ch, const SSD1306_Font_t& font, SSD1306_COLOR color);
// Writes the text glyph by glyph; returns 0 when every character was
// written, else the first one the font lacks.
char ssd1306_WriteString(const char* str, const SSD1306_Font_t& font, SSD1306_COLOR color);

void ssd1306_Line(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, SSD1306_COLOR color);
// Rectangles: the two corners are included, in any order.
void ssd1306_DrawRectangle(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, SSD1306_COLOR color);
void ssd1306_FillRectangle(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, SSD1306_COLOR color);
void ssd1306_DrawCircle(uint8_t x, uint8_t y, uint8_t r, SSD1306_COLOR color);
void ssd1306_FillCircle(uint8_t x, uint8_t y, uint8_t r, SSD1306_COLOR color);
// Paints the set bits of a 1-bit image (rows top to bottom, each padded to
// whole bytes, most significant bit leftmost) in `color`; clear bits are left
// alone. Nothing when x >= 128 or y >= 64.
void ssd1306_DrawBitmap(uint8_t x, uint8_t y, const uint8_t* bitmap, uint8_t w, uint8_t h, SSD1306_COLOR color);
