// The status-screen widgets, drawn into the SSD1306 kit's frame buffer.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ssd1306.h"
#include "tarvex/status_widgets.h"

namespace {

using Picture = std::vector<std::string>;

// A region of the frame buffer: '#' lit, '.' dark.
Picture region(int x0, int y0, int w, int h)
{
    // Reads the frame buffer pixel by pixel, rows y0 to y0 + h - 1 and columns x0 to x0 + w - 1.
    // Coordinates are cast to uint8_t, and every caller here stays within the 128 × 64 screen.
    Picture p;
    for (int y = y0; y < y0 + h; ++y) {
        std::string row;
        for (int x = x0; x < x0 + w; ++x)
            row += ssd1306_GetPixel(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) ? '#' : '.';
        p.push_back(row);
    }
    return p;
}

Picture screen()
{
    return region(0, 0, SSD1306_WIDTH, SSD1306_HEIGHT);
}

// The whole screen after `draw` on a cleared (or lit) buffer.
Picture drawn(const std::function<void()>& draw, SSD1306_COLOR background = Black)
{
    // Filling first keeps one drawing's pixels out of the next. Several tests call drawn only for
    // this effect and then read the buffer with region.
    ssd1306_Fill(background);
    draw();
    return screen();
}

// The reference picture is a plain left-aligned Text drawn on a cleared buffer. Because it redraws
// the whole buffer, it also replaces whatever a test drew before.
Picture textPicture(uint8_t x, uint8_t y, const SSD1306_Font_t& font, const char* s, bool inversed = false)
{
    return drawn([&] {
        Text t(x, y, font);
        t.setText(s);
        t.setInversed(inversed);
        t.draw();
    });
}

TEST(StatusWidgets, RightAlignedTextEndsAtItsPosition)
{
    // Three 6-pixel glyphs ending before column 127 start at 127 - 3 × 6 = 109.
    Text lte(127, 0, Font_6x8, Text::RIGHT);
    lte.setText("LTE");
    ssd1306_Fill(White);
    lte.draw();
    // Column 108 keeps the lit background; the glyph cells cover 109-126.
    EXPECT_TRUE(ssd1306_GetPixel(108, 3));
    EXPECT_TRUE(ssd1306_GetPixel(127, 3));
    EXPECT_FALSE(ssd1306_GetPixel(126, 0));
    EXPECT_EQ(region(109, 0, 6, 8), (Picture{"......", "#.....", "#.....", "#.....", "#.....", "#.....", "####..",
                                             "......"}))
        << "an 'L' at column 109";
}

TEST(StatusWidgets, CentredTextIsCentredOnItsPosition)
{
    Text status(64, 24, Font_6x8, Text::CENTER);
    status.setText("STATUS:");
    // "STATUS:" is 7 × 6 = 42 pixels wide, so centring on 64 starts it at 64 - 21 = 43.
    EXPECT_EQ(drawn([&] { status.draw(); }), textPicture(64 - 21, 24, Font_6x8, "STATUS:"));
}

TEST(StatusWidgets, TypingTextRevealsTwoCharactersPerDraw)
{
    Text typing(0, 0, Font_6x8, Text::LEFT, Text::TYPING);
    typing.setText("ABCDEF");
    // The first draw after a new text shows nothing, then two more characters appear per draw.
    // Once complete, the text stays complete.
    for (const char* shown : {"", "AB", "ABCD", "ABCDEF", "ABCDEF", "ABCDEF"})
        EXPECT_EQ(drawn([&] { typing.draw(); }), textPicture(0, 0, Font_6x8, shown)) << shown;

    typing.setText("ABCDEF");
    EXPECT_EQ(drawn([&] { typing.draw(); }), textPicture(0, 0, Font_6x8, "ABCDEF")) << "same text: no restart";

    typing.setText("XYZ");
    EXPECT_EQ(drawn([&] { typing.draw(); }), textPicture(0, 0, Font_6x8, "")) << "new text: restart";
    EXPECT_EQ(drawn([&] { typing.draw(); }), textPicture(0, 0, Font_6x8, "XY"));
}

TEST(StatusWidgets, TextIsCopiedBoundedFromItsSource)
{
    // A shared-memory field full to its last byte carries no terminating NUL.
    struct Record {
        char id[6];
        char next[8];
    } record;
    // `id` is filled to its last byte with no NUL, and `next` follows it in memory, so reading
    // past six bytes would append `next`'s letters.
    std::memcpy(record.id, "ABCDEF", 6);
    std::memcpy(record.next, "GHIJKLM", 8);

    Text t(0, 0, Font_6x8);
    t.setText(record.id, sizeof record.id);
    EXPECT_STREQ(t.text(), "ABCDEF");
    EXPECT_EQ(t.len(), 6);

    t.setText("0123456789abcdefghijKLMNOP");
    EXPECT_STREQ(t.text(), "0123456789abcdefghij") << "twenty characters at most";
    t.setText(nullptr);
    EXPECT_STREQ(t.text(), "");

    // An over-long text set again is the same text: the animation runs on.
    Text typing(0, 0, Font_6x8, Text::LEFT, Text::TYPING);
    // 26 characters are cut to 20. Eleven draws, the first empty and then two more each, reveal
    // all 20. The next text shares those 20 characters, so after the cut it is the same text and
    // the following draw still shows all of it.
    typing.setText("0123456789abcdefghijKLMNOP");
    for (int i = 0; i < 11; ++i)
        typing.draw();
    typing.setText("0123456789abcdefghijXXXX");
    EXPECT_EQ(drawn([&] { typing.draw(); }), textPicture(0, 0, Font_6x8, "0123456789abcdefghij"));
}

TEST(StatusWidgets, ActivityArrowsLightOrEraseByBit)
{
    // The expected arrow shapes: the up arrow is 4 × 8 at the widget's position, and the down
    // arrow is 4 × 8 six columns further right.
    const Picture up = {"....", "...#", "..##", ".###", "..##", "..##", "..##", "..##"};
    const Picture down = {"##..", "##..", "##..", "##..", "###.", "##..", "#...", "...."};
    const Picture none(8, "....");
    const Picture lit(8, "####");
    struct Case {
        uint8_t bits;
        Picture on_black_up, on_black_down;
    } const cases[] = {
        {0, none, none},
        {1, none, down},
        {2, up, none},
        {3, up, down},
    };
    for (const auto& c : cases) {
        Data d(10, 20);
        d.setRxTx(c.bits);
        drawn([&] { d.draw(); });
        EXPECT_EQ(region(10, 20, 4, 8), c.on_black_up) << int(c.bits);
        EXPECT_EQ(region(16, 20, 4, 8), c.on_black_down) << int(c.bits) << ": second arrow 2 pixels after the first";

        // On a lit background a clear bit erases exactly its arrow's pixels.
        drawn([&] { d.draw(); }, White);
        // On a lit background, every pixel is expected lit except the shape of each arrow whose
        // bit is clear. The widget paints that shape dark rather than clearing its whole box.
        Picture up_erased = lit, down_erased = lit;
        for (int r = 0; r < 8; ++r)
            for (int col = 0; col < 4; ++col) {
                if (!(c.bits & 2) && up[r][col] == '#')
                    up_erased[r][col] = '.';
                if (!(c.bits & 1) && down[r][col] == '#')
                    down_erased[r][col] = '.';
            }
        EXPECT_EQ(region(10, 20, 4, 8), up_erased) << int(c.bits);
        EXPECT_EQ(region(16, 20, 4, 8), down_erased) << int(c.bits);
    }
}

TEST(StatusWidgets, SignalBarsLightUpToTheLevelAndEraseTheRest)
{
    // Bar i: columns 4i to 4i+2, from row 15 up to row 15 - 3(i+1).
    for (uint8_t level : {0, 3, 5}) {
        // Level 3 lights bars 0 to 2. Bar 0 spans columns 48 to 50 from row 12 to 15, while bar 4,
        // at columns 64 to 66, reaches up to row 0.
        SignalRatio s(48, 0);
        s.setLevel(level);
        for (SSD1306_COLOR background : {Black, White}) {
            drawn([&] { s.draw(); }, background);
            for (int i = 0; i < 5; ++i) {
                const bool lit = i < level;
                const int left = 48 + 4 * i, top = 15 - 3 * (i + 1);
                for (int x = left; x <= left + 2; ++x) {
                    EXPECT_EQ(ssd1306_GetPixel(x, 15), lit) << "level " << int(level) << " bar " << i;
                    EXPECT_EQ(ssd1306_GetPixel(x, top), lit) << "level " << int(level) << " bar " << i;
                }
                // Bar 4 tops out at row 0, so it has no row above to check. On a lit background,
                // the pixel above each bar and the column after it stay lit, so unlit bars are
                // erased only within their own shape.
                if (top > 0) {
                    EXPECT_EQ(ssd1306_GetPixel(left, top - 1), background == White) << "above bar " << i;
                }
                EXPECT_EQ(ssd1306_GetPixel(left + 3, 15), background == White) << "gap after bar " << i;
            }
        }
    }
}

TEST(StatusWidgets, NetworkTypeLabels)
{
    struct Case {
        int type;
        const char* label;
    } const cases[] = {{1, "G"},   {2, "E"},    {3, "3G"}, {4, "H"},   {5, "H+"}, {6, "LTE"},
                       {7, "LTE+"}, {8, "5G"}, {0, "---"}, {9, "---"}, {-1, "---"}};
    for (const auto& c : cases) {
        // Five bytes hold the longest label, "LTE+", plus its NUL. Prefilling with "xxxx" means a
        // missing terminator would show up in the comparison. Types outside 1 to 8 give "---".
        char out[5] = "xxxx";
        EXPECT_EQ(NetworkInfo::typeToStr(static_cast<NetworkInfo::Type>(c.type), out),
                  static_cast<int>(std::strlen(c.label)));
        EXPECT_STREQ(out, c.label) << c.type;
    }

    NetworkInfo info(127, 0);
    info.setType(NetworkInfo::LTE_PLUS);
    // Four 6-pixel glyphs right-aligned at 127 start at 127 - 24 = 103.
    info.moveTo(0, 30);  // the label stays where it was made
    EXPECT_EQ(drawn([&] { info.draw(); }), textPicture(127 - 24, 0, Font_6x8, "LTE+"));
}

TEST(StatusWidgets, ShorterNetworkLabelErasesTheLongerOneBeforeIt)
{
    struct Case {
        NetworkInfo::Type before, after;
    } const cases[] = {{NetworkInfo::LTE_PLUS, NetworkInfo::LTE},
                       {NetworkInfo::G3, NetworkInfo::G},
                       {NetworkInfo::LTE_PLUS, NetworkInfo::NONE},
                       {NetworkInfo::H_PLUS, NetworkInfo::E}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.after));
        // Each case draws the longer label and then the shorter one on a single cleared buffer,
        // and compares the result with a fresh widget drawing only the shorter one. Any column
        // left over from the longer label fails the case.
        NetworkInfo alone(127, 0);
        alone.setType(c.after);
        const Picture want = drawn([&] { alone.draw(); });

        NetworkInfo info(127, 0);
        info.setType(c.before);
        const Picture got = drawn([&] {
            info.draw();
            info.setType(c.after);
            info.draw();
        });
        EXPECT_EQ(got, want);
    }
    // Near the left edge the erased span stops at the screen's edge.
    NetworkInfo edge(10, 0);
    // At x 10 a single "G" starts at 10 - 6 = 4. A four-character label would start at 10 - 24,
    // left of column 0.
    edge.setType(NetworkInfo::G);
    EXPECT_EQ(drawn([&] { edge.draw(); }), textPicture(4, 0, Font_6x8, "G"));
}

TEST(StatusWidgets, SimCardExtShowsSlotStateAroundItsNumber)
{
    // Inserted and selected, the widget shows the full 20 × 24 frame, a dark 11 × 18 digit inset 5
    // right and 4 down, and the 10 × 6 chevron 5 right and 25 down, one blank row below the frame.
    const uint8_t x = 40, y = 10;
    SimCardExt sim(x, y, 2);
    sim.setInserted(true);
    sim.setSelected(true);
    const Picture inserted_selected = drawn([&] { sim.draw(); });

    const Picture expected = drawn([&] {
        ssd1306_DrawBitmap(x, y, StatusIcons::sim_full.data, 20, 24, White);
        Text digit(x + 5, y + 4, Font_11x18);
        digit.setText("2");
        digit.setInversed(true);  // dark digit on the full frame
        digit.draw();
        ssd1306_DrawBitmap(x + 5, y + 25, StatusIcons::selection_marker.data, 10, 6, White);
    });
    EXPECT_EQ(inserted_selected, expected);

    // Empty and not selected: the empty frame, a lit digit, the chevron erased.
    sim.setInserted(false);
    sim.setSelected(false);
    // On a lit background, the empty, unselected widget blanks its frame box, draws the empty
    // frame and a lit digit, and paints the chevron's pixels dark. The rest of the screen stays
    // lit.
    const Picture empty = drawn([&] { sim.draw(); }, White);
    EXPECT_EQ(empty, drawn(
                         [&] {
                             ssd1306_FillRectangle(x, y, x + 20, y + 24, Black);
                             ssd1306_DrawBitmap(x, y, StatusIcons::sim_empty.data, 20, 24, White);
                             Text digit(x + 5, y + 4, Font_11x18);
                             digit.setText("2");
                             digit.draw();
                             ssd1306_DrawBitmap(x + 5, y + 25, StatusIcons::selection_marker.data, 10, 6, Black);
                         },
                         White));

    SimCardExt moved;
    moved.moveTo(108, 0);
    moved.setInserted(true);
    drawn([&] { moved.draw(); });
    EXPECT_TRUE(ssd1306_GetPixel(127, 10)) << "the frame at the right edge";
    EXPECT_EQ(moved.width(), 20);
    EXPECT_EQ(moved.height(), 24);
}

TEST(StatusWidgets, SmallSimCardButtonPanel)
{
    SimCard card(10, 10, 1);
    card.setInserted(true);
    card.setSelected(true);
    drawn([&] { card.draw(); });
    // The filled frame covers (10,10) to (22,26), so the marker at column 24 lies two pixels past
    // its right edge.
    EXPECT_TRUE(ssd1306_GetPixel(10, 10) && ssd1306_GetPixel(22, 26)) << "filled frame, corners inclusive";
    EXPECT_EQ(region(24, 15, 5, 8), (Picture{"...##", "..###", ".###.", "###..", "###..", ".###.", "..###", "...##"}))
        << "the slot marker two pixels right of the icon";

    Button b(64, 32);
    // Unpressed, the button leaves its origin pixel dark while lighting column 70 of the same row.
    // Pressed, the origin is lit too.
    EXPECT_FALSE(drawn([&] { b.draw(); })[32][64] == '#');
    EXPECT_EQ(drawn([&] { b.draw(); })[32][70], '#');
    b.setPressed(true);
    EXPECT_EQ(drawn([&] { b.draw(); })[32][64], '#');

    Panel rule(100, 5);
    const Picture p = drawn([&] { rule.draw(); });
    EXPECT_EQ(p[5], std::string(100, '.') + std::string(28, '#'));
}

TEST(StatusWidgets, DrawingPastTheRightEdgeIsClippedNotWrapped)
{
    // Each drawing runs past column 127. "ABCDEFGH" at 120 needs 48 columns, the 20-wide bitmap at
    // 125 ends at 144, the circle reaches 135, and the rectangle and line go to 255. Any of these
    // wrapped around would land in the left half, which must stay dark in every row.
    const std::function<void()> draws[] = {
        [] { Panel(120, 0).draw(); },
        [] {
            Text t(120, 0, Font_6x8);
            t.setText("ABCDEFGH");
            t.draw();
        },
        [] {
            Text t(100, 0, Font_11x18);
            t.setText("88888");
            t.draw();
        },
        [] {
            SignalRatio s(120, 0);
            s.setLevel(5);
            s.draw();
        },
        [] { ssd1306_FillRectangle(120, 0, 255, 20, White); },
        [] { ssd1306_DrawBitmap(125, 0, StatusIcons::sim_full.data, 20, 24, White); },
        [] { ssd1306_FillCircle(126, 10, 9, White); },
        [] { ssd1306_Line(100, 0, 255, 63, White); },
    };
    for (std::size_t i = 0; i < std::size(draws); ++i) {
        const Picture p = drawn(draws[i]);
        for (const auto& row : p)
            ASSERT_EQ(row.substr(0, 64), std::string(64, '.')) << "drawing " << i << " wrapped to the left";
    }
}

TEST(StatusWidgets, LogoLabelsHoldTwentyCharacters)
{
    Logo logo(0, 0);
    drawn([&] { logo.draw(); });
    // The label regions are saved from the logo's drawing. textPicture then redraws the buffer
    // with the expected text, its returned picture unused, and the same regions are read again. 54
    // columns hold nine glyphs and 48 hold eight.
    const Picture firmware = region(60, 47, 54, 8), product = region(0, 56, 48, 8);
    textPicture(60, 47, Font_6x8, "FW:______");
    EXPECT_EQ(firmware, region(60, 47, 54, 8)) << "firmware label in the right column";
    textPicture(0, 56, Font_6x8, "Brevlon ");
    EXPECT_EQ(product, region(0, 56, 48, 8)) << "product label below the hardware label";

    ssd1306_Fill(Black);
    // updateHWText draws straight away, since draw is not called after the fill. Of the 30 digits,
    // "HW:" plus the first 17 fit, 20 characters in all, at row 47.
    logo.updateHWText("123456789012345678901234567890");
    EXPECT_EQ(screen(), textPicture(0, 47, Font_6x8, "HW:12345678901234567"));
}

}  // namespace
