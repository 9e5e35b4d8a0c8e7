/*
 * Keeps a page-layout frame buffer in RAM, draws pixels, lines, rectangles, circles, bitmaps and
 * text into it through one clipping routine, plot, and sends it to the controller only when
 * ssd1306_UpdateScreen is called. ssd1306_Init must run first, because it sends the command
 * sequence that selects page addressing, and the per-page update relies on that mode. Text calls
 * share the file-scope cursor: ssd1306_SetCursor places it, and each written character advances it
 * by its width. Drawing calls change only the buffer.
 */
#include "ssd1306.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Page layout of the controller's RAM: byte (page * 128 + x) holds the 8
// pixels of column x from y = page * 8 (bit 0) to page * 8 + 7 (bit 7).
uint8_t g_buffer[SSD1306_BUFFER_SIZE];

// The cursor is wider than a coordinate so that text running past the right
// edge is clipped instead of wrapping around to the left.
int g_cursor_x = 0;
int g_cursor_y = 0;

// Command values from the SSD1306 datasheet.
enum : uint8_t {
    kSetMemoryMode = 0x20,      // + 1 byte: 0x00 horizontal, 0x02 page
    kSetStartLine = 0x40,
    kSetContrast = 0x81,        // + 1 byte
    kChargePump = 0x8D,         // + 1 byte: 0x14 on
    kSegmentRemap = 0xA1,       // column 127 mapped to SEG0
    kDisplayFollowsRam = 0xA4,
    kNormalDisplay = 0xA6,
    kSetMultiplex = 0xA8,       // + 1 byte: rows - 1
    kDisplayOff = 0xAE,
    kDisplayOn = 0xAF,
    kPageStart = 0xB0,          // + page number
    kComScanReversed = 0xC8,
    kSetDisplayOffset = 0xD3,   // + 1 byte
    kSetClock = 0xD5,           // + 1 byte
    kSetPrecharge = 0xD9,       // + 1 byte
    kSetComPins = 0xDA,         // + 1 byte
    kSetVcomDeselect = 0xDB,    // + 1 byte
    kColumnLow = 0x00,          // + low nibble
    kColumnHigh = 0x10,         // + high nibble
};

// Takes int rather than uint8_t, so negative coordinates from circle mirroring, cursor offsets and
// line steps are rejected here instead of wrapping around.
bool onScreen(int x, int y)
{
    return x >= 0 && x < SSD1306_WIDTH && y >= 0 && y < SSD1306_HEIGHT;
}

// Drops off-screen points silently, which is how every shape and glyph is clipped. Example: (5,
// 13) is page 1, byte SSD1306_WIDTH + 5, bit 13 % 8 = 5. White sets that bit and any other color
// clears it.
void plot(int x, int y, SSD1306_COLOR color)
{
    if (!onScreen(x, y))
        return;
    uint8_t& cell = g_buffer[(y / 8) * SSD1306_WIDTH + x];
    const uint8_t bit = static_cast<uint8_t>(1u << (y % 8));
    if (color == White)
        cell |= bit;
    else
        cell &= static_cast<uint8_t>(~bit);
}

void hline(int x1, int x2, int y, SSD1306_COLOR color)
{
    // Clamps the span to the screen before looping, so spans from circles near an edge waste no
    // plots. An x1 greater than x2 draws nothing.
    if (y < 0 || y >= SSD1306_HEIGHT)
        return;
    for (int x = std::max(x1, 0); x <= std::min(x2, SSD1306_WIDTH - 1); ++x)
        plot(x, y, color);
}

// Midpoint circle: calls step(x, y) for each point of one octant (x >= y);
// the others are its mirror images.
template <typename Step>
void forEachCircleStep(int r, Step step)
{
    // err starts at 1 - r and tells whether the midpoint between the two candidate pixels lies
    // inside the circle: while it is negative, x is kept; otherwise x steps in. Example with r =
    // 2: the first step is (2,0), then err goes from -1 to 2 and (2,1) follows, then x drops to 1
    // while y is 2, and the loop ends.
    int x = r, y = 0, err = 1 - x;
    while (x >= y) {
        step(x, y);
        ++y;
        if (err < 0) {
            err += 2 * y + 1;
        } else {
            --x;
            err += 2 * (y - x) + 1;
        }
    }
}

const uint16_t* glyph(const SSD1306_Font_t& font, char ch)
{
    // Widening through unsigned char makes values above 127 fail the range check instead of
    // indexing negatively. Glyphs cover only 32 to 126, each stored as font.height consecutive
    // 16-bit rows.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c > 126 || !font.data)
        return nullptr;
    return font.data + (c - 32) * font.height;
}

}  // namespace

void ssd1306_Init()
{
    ssd1306_Reset();
    ssd1306_Delay(100);

    const uint8_t init[] = {
        kDisplayOff,
        kSetMemoryMode, 0x02,       // page addressing, as the screen update expects
        kPageStart,
        kComScanReversed,
        kColumnLow, kColumnHigh,
        kSetStartLine,
        kSetContrast, 0xFF,
        kSegmentRemap,
        kNormalDisplay,
        kSetMultiplex, SSD1306_HEIGHT - 1,
        kDisplayFollowsRam,
        kSetDisplayOffset, 0x00,
        kSetClock, 0xF0,
        kSetPrecharge, 0x22,
        kSetComPins, 0x12,          // alternative COM pins, as 64-row panels are wired
        kSetVcomDeselect, 0x20,
        kChargePump, 0x14,
        kDisplayOn,
    };
    for (uint8_t c : init)
        ssd1306_WriteCommand(c);

    // Clears both the buffer and the panel's RAM, so nothing left over in the panel's RAM shows,
    // and homes the text cursor.
    ssd1306_Fill(Black);
    ssd1306_UpdateScreen();
    g_cursor_x = 0;
    g_cursor_y = 0;
}

void ssd1306_Fill(SSD1306_COLOR color)
{
    // 0xFF sets all eight pixels of each page byte at once.
    std::memset(g_buffer, color == White ? 0xFF : 0x00, sizeof g_buffer);
}

void ssd1306_UpdateScreen()
{
    // Each page is addressed explicitly and its column pointer reset to 0 before its SSD1306_WIDTH
    // bytes go out, so the transfer does not depend on where the controller's pointer was left.
    for (uint8_t page = 0; page < SSD1306_HEIGHT / 8; ++page) {
        ssd1306_WriteCommand(static_cast<uint8_t>(kPageStart + page));
        ssd1306_WriteCommand(kColumnLow);
        ssd1306_WriteCommand(kColumnHigh);
        ssd1306_WriteData(&g_buffer[page * SSD1306_WIDTH], SSD1306_WIDTH);
    }
}

void ssd1306_DrawPixel(uint8_t x, uint8_t y, SSD1306_COLOR color)
{
    plot(x, y, color);
}

bool ssd1306_GetPixel(uint8_t x, uint8_t y)
{
    // The uint8_t arguments cannot be negative, so only the upper bounds can reject a point here.
    // A point off the screen reads as unset.
    if (!onScreen(x, y))
        return false;
    return g_buffer[(y / 8) * SSD1306_WIDTH + x] >> (y % 8) & 1;
}

void ssd1306_SetCursor(uint8_t x, uint8_t y)
{
    g_cursor_x = x;
    g_cursor_y = y;
}

char ssd1306_WriteChar(char ch, const SSD1306_Font_t& font, SSD1306_COLOR color)
{
    const uint16_t* rows = glyph(font, ch);
    // Characters outside the font return 0, which ssd1306_WriteString treats as a failure.
    if (!rows)
        return 0;
    const auto back = color == White ? Black : White;
    // A font with a per-character width table is indexed like its glyphs; a null table means every
    // character is font.width wide.
    const int width = font.char_width ? font.char_width[static_cast<unsigned char>(ch) - 32] : font.width;
    for (int r = 0; r < font.height; ++r)
        for (int c = 0; c < width; ++c)
            plot(g_cursor_x + c, g_cursor_y + r, (rows[r] << c) & 0x8000 ? color : back);
    // The cursor keeps advancing past the right edge; later characters are then clipped by plot
    // rather than wrapped.
    g_cursor_x += width;
    return ch;
}

char ssd1306_WriteString(const char* str, const SSD1306_Font_t& font, SSD1306_COLOR color)
{
    // Returns the first character that could not be written, or 0 once the whole string has been
    // drawn.
    for (; *str; ++str)
        if (ssd1306_WriteChar(*str, font, color) != *str)
            return *str;
    return 0;
}

void ssd1306_Line(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, SSD1306_COLOR color)
{
    // Bresenham, all octants.
    int x = x1, y = y1;
    const int dx = std::abs(x2 - x1), sx = x1 < x2 ? 1 : -1;
    // dy is kept negative so one error term serves all octants: e2 >= dy steps x, e2 <= dx steps
    // y, and a diagonal move steps both.
    const int dy = -std::abs(y2 - y1), sy = y1 < y2 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        plot(x, y, color);
        if (x == x2 && y == y2)
            break;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void ssd1306_DrawRectangle(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, SSD1306_COLOR color)
{
    // Corner pixels are plotted twice, which leaves the same bits as plotting them once.
    ssd1306_Line(x1, y1, x2, y1, color);
    ssd1306_Line(x2, y1, x2, y2, color);
    ssd1306_Line(x2, y2, x1, y2, color);
    ssd1306_Line(x1, y2, x1, y1, color);
}

void ssd1306_FillRectangle(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, SSD1306_COLOR color)
{
    // Sorting the corners lets callers pass them in any order; hline clips each row.
    if (x1 > x2)
        std::swap(x1, x2);
    if (y1 > y2)
        std::swap(y1, y2);
    for (int y = y1; y <= y2; ++y)
        hline(x1, x2, y, color);
}

void ssd1306_DrawCircle(uint8_t cx, uint8_t cy, uint8_t r, SSD1306_COLOR color)
{
    forEachCircleStep(r, [&](int x, int y) {
        // The eight sign and swap combinations of (x, y) give the eight octants. On the axes and
        // the diagonals some points coincide and are plotted twice.
        const int pts[8][2] = {{x, y}, {y, x}, {-y, x}, {-x, y}, {-x, -y}, {-y, -x}, {y, -x}, {x, -y}};
        for (const auto& p : pts)
            plot(cx + p[0], cy + p[1], color);
    });
}

void ssd1306_FillCircle(uint8_t cx, uint8_t cy, uint8_t r, SSD1306_COLOR color)
{
    forEachCircleStep(r, [&](int x, int y) {
        // Each step fills the rows at cy ± y and cy ± x. Rows that several steps reach are simply
        // filled again.
        hline(cx - x, cx + x, cy + y, color);
        hline(cx - x, cx + x, cy - y, color);
        hline(cx - y, cx + y, cy + x, color);
        hline(cx - y, cx + y, cy - x, color);
    });
}

void ssd1306_DrawBitmap(uint8_t x, uint8_t y, const uint8_t* bitmap, uint8_t w, uint8_t h, SSD1306_COLOR color)
{
    // Only the origin is checked here; parts that run past the edge are clipped pixel by pixel.
    if (!bitmap || x >= SSD1306_WIDTH || y >= SSD1306_HEIGHT)
        return;
    // Rows are padded to whole bytes, with the most significant bit first. A 10-pixel-wide bitmap
    // uses 2 bytes per row, and column 9 is bit 0x40 of the second byte. Clear bits leave the
    // buffer untouched, so the bitmap is drawn transparently.
    const int stride = (w + 7) / 8;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (bitmap[r * stride + c / 8] & (0x80 >> (c % 8)))
                plot(x + c, y + r, color);
}
