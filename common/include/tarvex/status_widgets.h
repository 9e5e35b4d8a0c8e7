#pragma once
// Widgets of the 128x64 status screen. Each paints itself into the SSD1306
// kit's frame buffer with draw(); nothing reaches the display until the
// screen is updated. Coordinate arithmetic is 8-bit, as on the screen.

#include <cstddef>
#include <cstdint>

#include "ssd1306.h"

struct Bitmap_t {
    uint8_t width;
    uint8_t height;
    const uint8_t* data;  // rows top to bottom, padded to whole bytes, MSB leftmost
};

// Icons of the status screen.
namespace StatusIcons {
extern const Bitmap_t up_arrow;          // 4 x 8
extern const Bitmap_t down_arrow;        // 4 x 8
extern const Bitmap_t slot_marker;       // 5 x 8 left chevron
extern const Bitmap_t selection_marker;  // 10 x 6 up chevron
extern const Bitmap_t sim_empty;         // 20 x 24
extern const Bitmap_t sim_full;          // 20 x 24
extern const Bitmap_t logo;              // 128 x 41
}  // namespace StatusIcons

class DrawObject {
public:
    DrawObject(uint8_t x, uint8_t y) : m_x(x), m_y(y) {}
    virtual ~DrawObject() = default;
    virtual uint8_t x() const { return m_x; }
    virtual uint8_t y() const { return m_y; }
    virtual void draw() const = 0;
    virtual void moveTo(uint8_t x, uint8_t y)
    {
        m_x = x;
        m_y = y;
    }

protected:
    uint8_t m_x;
    uint8_t m_y;
};

class Text : public DrawObject {
public:
    static constexpr std::size_t kMaxLen = 20;
    enum Align : uint8_t { LEFT = 0, RIGHT = 1, CENTER = 2 };
    enum Animation : uint8_t { NONE = 0, TYPING = 1 };

    Text(uint8_t x, uint8_t y, const SSD1306_Font_t& font, Align align = LEFT, Animation animation = NONE);

    // Copies at most min(max_len, 20) characters of `text` (a null text is
    // empty); reads no further, so a field without a terminating NUL is safe.
    // The same text again changes nothing (a typing animation runs on).
    void setText(const char* text, std::size_t max_len = kMaxLen);
    const char* text() const { return m_text; }
    uint8_t len() const { return m_length; }
    const SSD1306_Font_t& font() const { return *m_font; }
    void setInversed(bool inversed) { m_inversed = inversed; }

    // Typing texts reveal two more characters per draw, so drawing changes
    // the reveal position (it is not part of what the text shows).
    void draw() const override;

private:
    const SSD1306_Font_t* m_font;
    Align m_align;
    Animation m_animation;
    uint8_t m_length = 0;
    mutable uint8_t m_reveal = 0;
    bool m_inversed = false;
    char m_text[kMaxLen + 1] = {};
};

class Bitmap : public DrawObject {
public:
    Bitmap(uint8_t x, uint8_t y, const Bitmap_t& bitmap) : DrawObject(x, y), m_bitmap(&bitmap) {}
    const Bitmap_t& bitmap() const { return *m_bitmap; }
    void draw() const override;
    // Paints the icon's set bits in `color` (Black erases them).
    void draw(SSD1306_COLOR color) const;

private:
    const Bitmap_t* m_bitmap;
};

// Activity arrows: bit 1 lights the up (transmit) arrow, bit 0 the down
// (receive) arrow; a clear bit erases its arrow.
class Data : public DrawObject {
public:
    Data(uint8_t x, uint8_t y) : DrawObject(x, y) {}
    void setRxTx(uint8_t bits) { m_bits = bits; }
    uint8_t rxTx() const { return m_bits; }
    void draw() const override;

private:
    const Bitmap_t* m_first = &StatusIcons::up_arrow;
    const Bitmap_t* m_second = &StatusIcons::down_arrow;
    uint8_t m_bits = 0;
};

// A horizontal rule from (x, y) to the right edge.
class Panel : public DrawObject {
public:
    Panel(uint8_t x, uint8_t y) : DrawObject(x, y) {}
    void draw() const override;
};

// Five rising bars; the first `level` are lit, the others erased.
class SignalRatio : public DrawObject {
public:
    SignalRatio(uint8_t x, uint8_t y) : DrawObject(x, y) {}
    void setLevel(uint8_t level) { m_level = level; }
    uint8_t level() const { return m_level; }
    void draw() const override;

private:
    uint8_t m_width = 20;
    uint8_t m_height = 15;
    uint8_t m_bars = 5;
    uint8_t m_bar_width = 2;
    uint8_t m_level = 0;
};

// The radio technology label, right-aligned at the widget's first position
// (moving the widget does not move the label).
class NetworkInfo : public DrawObject {
public:
    enum Type : int { NONE = 0, G = 1, E = 2, G3 = 3, H = 4, H_PLUS = 5, LTE = 6, LTE_PLUS = 7, G5 = 8 };

    NetworkInfo(uint8_t x, uint8_t y);
    void setType(Type type) { m_type = type; }
    Type type() const { return m_type; }
    // Writes the label and its NUL into `out` (at least 5 bytes); returns
    // its length. Unknown types read "---".
    static int typeToStr(Type type, char* out);
    void draw() const override;

private:
    Type m_type = NONE;
    mutable Text m_label;
};

// A round button: a filled circle when pressed, its outline when not.
class Button : public DrawObject {
public:
    Button(uint8_t x, uint8_t y) : DrawObject(x, y) {}
    void setPressed(bool pressed) { m_pressed = pressed; }
    void draw() const override;

private:
    bool m_pressed = false;
};

// A small SIM-slot icon with its number and a marker when selected.
class SimCard : public DrawObject {
public:
    SimCard(uint8_t x, uint8_t y, uint8_t number);
    void setInserted(bool inserted) { m_inserted = inserted; }
    void setSelected(bool selected) { m_selected = selected; }
    void moveTo(uint8_t x, uint8_t y) override;
    void draw() const override;

private:
    uint8_t m_width = 12;
    uint8_t m_height = 16;
    uint8_t m_number;
    bool m_inserted = false;
    bool m_selected = false;
    mutable Text m_label;
    Bitmap m_marker;
};

// The status screen's SIM-slot icon: a SIM frame, full when a card is in,
// the slot number in the large font and an up chevron below when selected.
class SimCardExt : public DrawObject {
public:
    SimCardExt() : SimCardExt(0, 0, 0) {}
    SimCardExt(uint8_t x, uint8_t y, uint8_t number);
    void setInserted(bool inserted) { m_inserted = inserted; }
    void setSelected(bool selected) { m_selected = selected; }
    bool inserted() const { return m_inserted; }
    bool selected() const { return m_selected; }
    uint8_t width() const { return m_width; }
    uint8_t height() const { return m_height; }
    void moveTo(uint8_t x, uint8_t y) override;
    void draw() const override;

private:
    uint8_t m_width = 20;
    uint8_t m_height = 24;
    uint8_t m_number;
    bool m_inserted = false;
    bool m_selected = false;
    mutable Text m_label;
    Bitmap m_marker;
    Bitmap m_empty;
    Bitmap m_full;
};

// The start-up screen: the logo and four version labels.
class Logo : public DrawObject {
public:
    Logo(uint8_t x, uint8_t y);
    void draw() const override;
    // Each sets its label to "HW:", "FW:" or "SW:" and the text (20
    // characters in all) and draws it.
    void updateHWText(const char* text);
    void updateFWText(const char* text);
    void updateSWText(const char* text);

private:
    struct Position {
        uint8_t x;
        uint8_t y;
    };
    Position m_hw_pos, m_fw_pos, m_sw_pos, m_product_pos;
    mutable Text m_hw, m_fw, m_sw, m_product;
};
