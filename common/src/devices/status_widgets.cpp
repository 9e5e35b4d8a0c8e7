/*
 * Builds the icon bitmaps at compile time and implements widgets that draw into the SSD1306 kit's
 * frame buffer. Text keeps a bounded copy of its string and draws it aligned, optionally revealing
 * it over several draws. The SIM icons, network label and logo are built from Text and Bitmap
 * members whose positions moveTo recomputes. None of these draws sends the buffer to the display.
 */
#include "tarvex/status_widgets.h"

#include <algorithm>
#include <array>
#include <string>
#include <cstdio>
#include <cstring>

namespace {

const uint8_t kUpArrow[] = {0x00, 0x10, 0x30, 0x70, 0x30, 0x30, 0x30, 0x30};
const uint8_t kDownArrow[] = {0xC0, 0xC0, 0xC0, 0xC0, 0xE0, 0xC0, 0x80, 0x00};
const uint8_t kSlotMarker[] = {0x18, 0x38, 0x70, 0xE0, 0xE0, 0x70, 0x38, 0x18};
const uint8_t kSelectionMarker[] = {0x0C, 0x00, 0x1E, 0x00, 0x3F, 0x00, 0x73, 0x80, 0xE1, 0xC0, 0xC0, 0xC0};

// Each of the 24 rows takes three bytes because the 20-pixel width rounds up to whole bytes. That
// gives the 72 bytes that sim_empty and sim_full declare as 20 x 24.
constexpr std::array<uint8_t, 72> simFrame(bool full)
{
    std::array<uint8_t, 72> rows{};
    auto set = [&rows](int row, uint8_t a, uint8_t b, uint8_t c) {
        rows[row * 3] = a;
        rows[row * 3 + 1] = b;
        rows[row * 3 + 2] = c;
    };
    // The cut corner at the top left, then straight sides, a rounded bottom.
    set(0, 0x01, 0xFF, 0xC0);
    set(1, 0x07, 0xFF, 0xE0);
    if (full) {
        set(2, 0x0F, 0xFF, 0xF0);
        set(3, 0x1F, 0xFF, 0xF0);
        set(4, 0x3F, 0xFF, 0xF0);
        set(5, 0x7F, 0xFF, 0xF0);
        for (int r = 6; r < 22; ++r)
            set(r, 0xFF, 0xFF, 0xF0);
    } else {
        set(2, 0x0E, 0x00, 0x30);
        set(3, 0x1C, 0x00, 0x30);
        set(4, 0x38, 0x00, 0x30);
        set(5, 0x70, 0x00, 0x30);
        set(6, 0xE0, 0x00, 0x30);
        for (int r = 7; r < 21; ++r)
            set(r, 0xC0, 0x00, 0x30);
        set(21, 0xC0, 0x00, 0x70);
    }
    set(22, 0x7F, 0xFF, 0xE0);
    set(23, 0x3F, 0xFF, 0xC0);
    return rows;
}

// Both arrays are built at compile time and live for the whole program, which the Bitmap_t entries
// below need because they keep only pointers.
constexpr auto kSimEmpty = simFrame(false);
constexpr auto kSimFull = simFrame(true);

// The start-up logo: a delta-wing aircraft over a horizon, in a frame.
constexpr int kLogoW = 128, kLogoH = 41, kLogoStride = kLogoW / 8;

constexpr bool logoPixel(int x, int y)
{
    if (y == 0 || y == kLogoH - 1 || x == 0 || x == kLogoW - 1)
        return true;
    // The horizon runs along row 30 over x 4..39 and 89..123, with a gap between.
    if (y == 30 && (x < 40 || x > 88) && x > 3 && x < kLogoW - 4)
        return true;  // horizon, broken by the aircraft
    const int tip = 6, tail = 34, cx = 64;
    if (y >= tip && y <= tail) {
        // The outline widens by three pixels every two rows from row 6. At row 20 half is 21, so
        // the leading edges are x 43, 44, 84 and 85; at row 34 half is 42 and the trailing edge
        // spans x 22..106.
        const int half = (y - tip) * 3 / 2;
        const int dx = x < cx ? cx - x : x - cx;
        if (dx == half || dx == half - 1)
            return true;  // leading edges
        if (y == tail && dx <= half)
            return true;  // trailing edge
        // The fuselage is columns 63..65 from row 6 to row 31.
        if (dx <= 1 && y < tail - 2)
            return true;  // fuselage
    }
    return false;
}

constexpr std::array<uint8_t, kLogoStride * kLogoH> makeLogo()
{
    std::array<uint8_t, kLogoStride * kLogoH> rows{};
    // Pixels are packed most significant bit first, 16 bytes per row: x = 10 on row y sets bit
    // 0x20 of byte y * 16 + 1.
    for (int y = 0; y < kLogoH; ++y)
        for (int x = 0; x < kLogoW; ++x)
            if (logoPixel(x, y))
                rows[y * kLogoStride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return rows;
}

constexpr auto kLogo = makeLogo();

}  // namespace

namespace StatusIcons {
// Each entry gives width, height and row-packed data. Rows are padded to whole bytes, so
// selection_marker's 10 pixels take two bytes per row.
const Bitmap_t up_arrow = {4, 8, kUpArrow};
const Bitmap_t down_arrow = {4, 8, kDownArrow};
const Bitmap_t slot_marker = {5, 8, kSlotMarker};
const Bitmap_t selection_marker = {10, 6, kSelectionMarker};
const Bitmap_t sim_empty = {20, 24, kSimEmpty.data()};
const Bitmap_t sim_full = {20, 24, kSimFull.data()};
const Bitmap_t logo = {kLogoW, kLogoH, kLogo.data()};
}  // namespace StatusIcons

// ---- Text

Text::Text(uint8_t x, uint8_t y, const SSD1306_Font_t& font, Align align, Animation animation)
    : DrawObject(x, y), m_font(&font), m_align(align), m_animation(animation)
{
}

// A null text counts as empty, and at most min(max_len, kMaxLen) characters are kept, so
// setText("ABCDEF", 3) stores "ABC". Setting the same text again returns early, which keeps a
// running typing animation from restarting on each refresh.
void Text::setText(const char* text, std::size_t max_len)
{
    if (!text)
        text = "";
    const std::size_t n = strnlen(text, max_len < kMaxLen ? max_len : kMaxLen);
    if (n == m_length && std::memcmp(text, m_text, n) == 0)
        return;
    std::memset(m_text, 0, sizeof m_text);
    std::memcpy(m_text, text, n);
    m_length = static_cast<uint8_t>(n);
    m_reveal = 0;
}

void Text::draw() const
{
    char shown[kMaxLen + 1];
    std::memcpy(shown, m_text, sizeof shown);
    uint8_t n = m_length;
    // Each draw reveals two more characters until m_reveal passes the length plus one. A
    // five-character text shows 0, 2, 4 and then 5 characters, and from the fifth draw on it is
    // drawn whole without further counting.
    if (m_animation == TYPING && m_reveal <= n + 1) {
        n = m_reveal < n ? m_reveal : n;
        shown[n] = '\0';
        m_reveal = static_cast<uint8_t>(m_reveal + 2);
    }
    // Alignment uses the drawn character count, so a right-aligned typing text grows leftwards.
    // With a 6-pixel font and three characters at x = 100, RIGHT starts at 82 and CENTER at 91.
    const auto span = static_cast<uint8_t>(m_font->width * n);
    uint8_t start = m_x;
    if (m_align == RIGHT)
        start = static_cast<uint8_t>(m_x - span);
    else if (m_align == CENTER)
        start = static_cast<uint8_t>(m_x - span / 2);
    ssd1306_SetCursor(start, m_y);
    ssd1306_WriteString(shown, *m_font, m_inversed ? Black : White);
}

// ---- Bitmap, Data, Panel, SignalRatio

void Bitmap::draw() const
{
    draw(White);
}

void Bitmap::draw(SSD1306_COLOR color) const
{
    ssd1306_DrawBitmap(m_x, m_y, m_bitmap->data, m_bitmap->width, m_bitmap->height, color);
}

void Data::draw() const
{
    // Bit 1 lights the first bitmap and bit 0 lights the second, which sits two pixels to its
    // right. A clear bit draws that bitmap in black, erasing it, so 0x02 shows only the first.
    ssd1306_DrawBitmap(m_x, m_y, m_first->data, m_first->width, m_first->height, m_bits & 0x02 ? White : Black);
    const auto x2 = static_cast<uint8_t>(m_x + m_first->width + 2);
    ssd1306_DrawBitmap(x2, m_y, m_second->data, m_second->width, m_second->height, m_bits & 0x01 ? White : Black);
}

void Panel::draw() const
{
    ssd1306_Line(m_x, m_y, SSD1306_WIDTH, m_y, White);
}

void SignalRatio::draw() const
{
    // With no bars there is nothing to draw, and the divisions below would divide by zero.
    if (m_bars == 0)
        return;
    // Bars are spaced evenly and grow in equal steps. Width 20, height 15 and 5 bars give a bar
    // every 4 pixels, the i-th reaching 3 * (i + 1) pixels above the bottom. Bars below m_level
    // are white and the rest black, so lowering the level erases bars.
    const uint8_t step = m_width / m_bars;
    const uint8_t rise = m_height / m_bars;
    const auto bottom = static_cast<uint8_t>(m_y + m_height);
    for (uint8_t i = 0; i < m_bars; ++i) {
        const auto left = static_cast<uint8_t>(m_x + i * step);
        ssd1306_FillRectangle(left, bottom, static_cast<uint8_t>(left + m_bar_width),
                              static_cast<uint8_t>(bottom - (i + 1) * rise), i < m_level ? White : Black);
    }
}

// ---- NetworkInfo, Button

NetworkInfo::NetworkInfo(uint8_t x, uint8_t y) : DrawObject(x, y), m_label(x, y, Font_6x8, Text::RIGHT, Text::NONE) {}

namespace {

// Indexed by Type; typeToStr gives any type outside G..G5 the first label.
constexpr const char* kNetworkLabels[] = {"---", "G", "E", "3G", "H", "H+", "LTE", "LTE+", "5G"};

// Evaluated at compile time. The widest label has four characters, which the five-byte buffer in
// draw holds with its terminator.
constexpr std::size_t widestNetworkLabel()
{
    std::size_t widest = 0;
    for (const char* label : kNetworkLabels)
        widest = std::max(widest, std::char_traits<char>::length(label));
    return widest;
}

}  // namespace

int NetworkInfo::typeToStr(Type type, char* out)
{
    const char* label = type >= G && type <= G5 ? kNetworkLabels[type] : kNetworkLabels[0];
    std::strcpy(out, label);
    return static_cast<int>(std::strlen(label));
}

void NetworkInfo::draw() const
{
    // The label is right-aligned and its glyphs paint only their own cells:
    // a shorter label would leave the left part of a longer one standing.
    const int right = m_label.x();
    // The cleared strip is the widest label's width to the left of the right edge, clamped at x =
    // 0.
    const int left = std::max(0, right - static_cast<int>(widestNetworkLabel() * Font_6x8.width));
    if (right > left)
        ssd1306_FillRectangle(static_cast<uint8_t>(left), m_label.y(), static_cast<uint8_t>(right - 1),
                              static_cast<uint8_t>(m_label.y() + Font_6x8.height - 1), Black);
    char label[5];
    typeToStr(m_type, label);
    m_label.setText(label);
    m_label.draw();
}

void Button::draw() const
{
    if (m_pressed)
        ssd1306_FillCircle(m_x, m_y, 6, White);
    else
        ssd1306_DrawCircle(m_x, m_y, 6, White);
}

// ---- SIM icons

namespace {

// The slot number as the label shows it (at most three digits).
void setNumberLabel(Text& label, uint8_t number, bool inversed)
{
    char digits[4];
    std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(number));
    label.setText(digits);
    label.setInversed(inversed);
}

// Offset that centres a glyph of `glyph` pixels in `box` pixels, as the icons lay out their labels.
uint8_t centred(uint8_t box, uint8_t glyph)
{
    // A box of 20 and a glyph of 6 give (20 - 6) / 2 + 1 = 8.
    return static_cast<uint8_t>((box - glyph) / 2 + 1);
}

}  // namespace

SimCard::SimCard(uint8_t x, uint8_t y, uint8_t number)
    : DrawObject(x, y),
      m_number(number),
      m_label(x, y, Font_6x8, Text::LEFT, Text::NONE),
      m_marker(x, y, StatusIcons::slot_marker)
{
    // Repeats the placement so the label and marker sit relative to the box rather than at its
    // corner.
    moveTo(x, y);
}

void SimCard::moveTo(uint8_t x, uint8_t y)
{
    DrawObject::moveTo(x, y);
    const SSD1306_Font_t& font = m_label.font();
    m_label.moveTo(static_cast<uint8_t>(x + centred(m_width, font.width)),
                   static_cast<uint8_t>(y + centred(m_height, font.height)));
    m_marker.moveTo(static_cast<uint8_t>(x + m_width + 2),
                    static_cast<uint8_t>(y + centred(m_height, m_marker.bitmap().height)));
}

void SimCard::draw() const
{
    const auto x2 = static_cast<uint8_t>(m_x + m_width), y2 = static_cast<uint8_t>(m_y + m_height);
    // An inserted card is a filled box with its number inverted; an empty one is an outline.
    if (m_inserted)
        ssd1306_FillRectangle(m_x, m_y, x2, y2, White);
    else
        ssd1306_DrawRectangle(m_x, m_y, x2, y2, White);
    setNumberLabel(m_label, m_number, m_inserted);
    m_label.draw();
    if (m_selected)
        m_marker.draw();
}

SimCardExt::SimCardExt(uint8_t x, uint8_t y, uint8_t number)
    : DrawObject(x, y),
      m_number(number),
      m_label(x, y, Font_11x18, Text::LEFT, Text::NONE),
      m_marker(x, y, StatusIcons::selection_marker),
      m_empty(x, y, StatusIcons::sim_empty),
      m_full(x, y, StatusIcons::sim_full)
{
    moveTo(x, y);
}

void SimCardExt::moveTo(uint8_t x, uint8_t y)
{
    DrawObject::moveTo(x, y);
    m_empty.moveTo(x, y);
    m_full.moveTo(x, y);
    const SSD1306_Font_t& font = m_label.font();
    m_label.moveTo(static_cast<uint8_t>(x + centred(m_width, font.width)),
                   static_cast<uint8_t>(y + centred(m_height, font.height)));
    m_marker.moveTo(static_cast<uint8_t>(x + (m_width - m_marker.bitmap().width) / 2),
                    static_cast<uint8_t>(y + m_height + 1));
}

void SimCardExt::draw() const
{
    ssd1306_FillRectangle(m_x, m_y, static_cast<uint8_t>(m_x + m_width), static_cast<uint8_t>(m_y + m_height),
                          Black);
    (m_inserted ? m_full : m_empty).draw();
    setNumberLabel(m_label, m_number, m_inserted);
    m_label.draw();
    // An unselected marker is drawn in black, so a previous selection is erased.
    m_marker.draw(m_selected ? White : Black);
}

// ---- Logo

Logo::Logo(uint8_t x, uint8_t y)
    : DrawObject(x, y),
      // Right column after 11 glyphs' worth from the right edge; second row
      // just below the first.
      m_hw_pos{0, 47},
      m_fw_pos{static_cast<uint8_t>(Font_6x8.width * (SSD1306_WIDTH / Font_6x8.width - 11)), 47},
      m_sw_pos{m_fw_pos.x, static_cast<uint8_t>(Font_6x8.height + 48)},
      m_product_pos{0, m_sw_pos.y},
      m_hw(m_hw_pos.x, m_hw_pos.y, Font_6x8),
      m_fw(m_fw_pos.x, m_fw_pos.y, Font_6x8),
      m_sw(m_sw_pos.x, m_sw_pos.y, Font_6x8),
      m_product(m_product_pos.x, m_product_pos.y, Font_6x8)
{
}

void Logo::draw() const
{
    // Clears the whole buffer and resets all four labels to their placeholders, so text set
    // through updateHWText and the others is replaced on each draw.
    ssd1306_Fill(Black);
    const Bitmap_t& logo = StatusIcons::logo;
    ssd1306_DrawBitmap(0, 2, logo.data, logo.width, logo.height, White);
    m_hw.setText("HW:______");
    m_fw.setText("FW:______");
    m_sw.setText("SW:______");
    m_product.setText("Brevlon ");
    for (const Text* t : {&m_hw, &m_fw, &m_sw, &m_product})
        t->draw();
}

namespace {

// snprintf cuts the prefix and text to kMaxLen characters, and the label is drawn into the buffer
// at once.
void setLabel(Text& label, const char* prefix, const char* text)
{
    char buf[Text::kMaxLen + 1];
    std::snprintf(buf, sizeof buf, "%s%s", prefix, text ? text : "");
    label.setText(buf);
    label.draw();
}

}  // namespace

void Logo::updateHWText(const char* text)
{
    setLabel(m_hw, "HW:", text);
}

void Logo::updateFWText(const char* text)
{
    setLabel(m_fw, "FW:", text);
}

void Logo::updateSWText(const char* text)
{
    setLabel(m_sw, "SW:", text);
}
