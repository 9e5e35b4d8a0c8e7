// sandbox: --preload @BIN@/tests/peers/i2c/libi2c-double.so
// The OLED status screen end to end: widgets, the kit's port layer, the I2C
// double's SSD1306 model. Golden pictures of the screen live in golden/*.txt
// (64 rows, '#' lit); TARVEX_UPDATE_GOLDEN=1 rewrites them from what the
// screen shows. The connected screen is also written as a PNG beside the
// test binary for a person to look at.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i2c_double_state.h"
#include "status_screen_layout.h"
#include "tarvex/oled_screen.h"

namespace fs = std::filesystem;
using namespace testsupport;
using tarvex::i2c::Ssd1306CtlI;

namespace {

// Bus 1 and address 0x3C are the only device SetUp configures, and every state read and PNG path
// in this file uses this pair.
constexpr int kBus = 1, kDisplay = 0x3C;

// Returns the golden rows for `name`. Only when TARVEX_UPDATE_GOLDEN is exactly "1" does it first
// overwrite the text file with `actual` and copy the double's PNG beside it. The file is read back
// either way, so an update run always matches. A missing file reads as no rows, which fails
// against 64 and lists every row in the diff.
std::vector<std::string> golden(const std::string& name, const std::vector<std::string>& actual)
{
    const fs::path path = fs::path(TARVEX_TEST_SOURCE_DIR) / "panel" / "golden" / (name + ".txt");
    if (const char* update = std::getenv("TARVEX_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream out(path);
        for (const auto& row : actual)
            out << row << "\n";
        fs::copy_file(i2cStatePath(kBus, kDisplay) + ".png", path.parent_path() / (name + ".png"),
                      fs::copy_options::overwrite_existing);
    }
    std::vector<std::string> rows;
    std::ifstream in(path);
    // getline drops each newline, so a file written above with one row per line reads back as
    // exactly actual.size() rows.
    for (std::string line; std::getline(in, line);)
        rows.push_back(line);
    return rows;
}

// Differing rows, for a readable failure.
std::string diff(const std::vector<std::string>& want, const std::vector<std::string>& got)
{
    std::string out;
    // Runs to the longer of the two and treats a missing row as empty: with 64 rows wanted and 63
    // got, row 63 is reported with an empty "got".
    for (std::size_t y = 0; y < std::max(want.size(), got.size()); ++y) {
        const std::string w = y < want.size() ? want[y] : "", g = y < got.size() ? got[y] : "";
        if (w != g)
            out += "row " + std::to_string(y) + "\n  want " + w + "\n  got  " + g + "\n";
    }
    return out;
}

void expectScreen(const std::string& name)
{
    const auto ram = readI2cState(kBus, kDisplay).ram;
    // Asserted before golden() is called, so an update run never rewrites a golden file from a
    // picture of the wrong height.
    ASSERT_EQ(ram.size(), 64u);
    const auto want = golden(name, ram);
    EXPECT_TRUE(want == ram) << name << " differs from golden/" << name << ".txt:\n" << diff(want, ram);
}

// Each test starts with only the display at 1:0x3C. TearDown drops the singleton so that the next
// test's first instance(bus, address) is again the one that initialises the display.
class OledScreen : public testing::Test {
protected:
    void SetUp() override { useI2cBuses("1:3c=ssd1306"); }
    void TearDown() override { Ssd1306CtlI::reset(); }
};

TEST_F(OledScreen, InstanceInitialisesTheDisplayOnce)
{
    // The first call with a bus and address builds and initialises the device. The model then
    // reports display and charge pump on, one frame sent, and all 64 rows of 128 pixels dark.
    tarvex::i2c::Ctl* dev = Ssd1306CtlI::instance(kBus, kDisplay);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(Ssd1306CtlI::instance(), dev);
    auto s = readI2cState(kBus, kDisplay);
    EXPECT_EQ(s.fields.at("display"), "on");
    EXPECT_EQ(s.fields.at("charge pump"), "on");
    EXPECT_EQ(s.fields.at("frames"), "1");
    EXPECT_EQ(s.ram, std::vector<std::string>(64, std::string(128, '.')));

    // attempts counts bus transactions at the model. An unchanged count after a second instance()
    // call shows that the call neither re-initialised the display nor touched the bus.
    const long attempts = s.attempts;
    EXPECT_EQ(Ssd1306CtlI::instance(9, 0x3D), dev) << "later arguments are ignored";
    dumpI2cState();
    EXPECT_EQ(readI2cState(kBus, kDisplay).attempts, attempts);

    Ssd1306CtlI::reset();
    EXPECT_EQ(Ssd1306CtlI::instance(), nullptr);
}

TEST_F(OledScreen, RedrawSendsTheWholeFrameInSixteenByteBlocks)
{
    Ssd1306CtlI::instance(kBus, kDisplay);
    Ssd1306CtlI screen = makeStatusScreen();
    screen.uiInit();
    // Read after uiInit, so only uiRedraw's traffic is counted.
    const auto before = readI2cState(kBus, kDisplay);
    screen.uiRedraw();
    const auto after = readI2cState(kBus, kDisplay);
    // A frame is 8 pages. Each page takes 3 commands plus 128 columns in 16-byte blocks, which is
    // 8 blocks. That gives 8 × 3 = 24 command transactions and 8 × 8 = 64 data transactions.
    EXPECT_EQ(after.attempts - before.attempts, 24 + 64) << "3 commands and 8 blocks per page";
    EXPECT_EQ(std::stol(after.fields.at("commands")) - std::stol(before.fields.at("commands")), 24);
    EXPECT_EQ(std::stol(after.fields.at("frames")) - std::stol(before.fields.at("frames")), 1);
}

// After reset the screen has no device, so uiInit, a state update and uiRedraw must all leave the
// model's attempt count unchanged.
TEST_F(OledScreen, WithoutDisplayRedrawStaysOffTheBus)
{
    Ssd1306CtlI::instance(kBus, kDisplay);
    Ssd1306CtlI::reset();
    dumpI2cState();
    const long attempts = readI2cState(kBus, kDisplay).attempts;
    Ssd1306CtlI screen = makeStatusScreen();
    screen.uiInit();
    screen.updateStateInfo("Connected");
    screen.uiRedraw();
    dumpI2cState();
    EXPECT_EQ(readI2cState(kBus, kDisplay).attempts, attempts);
}

// Reading the table: -100 dBm and below give level 0, -90 and -75 give 1, -70 gives 2, -50 gives
// 3, -30 gives 4, and -10 and above give 5. Positive values keep level 5 but blank the text. Of
// the negatives, -128 alone blanks it.
TEST_F(OledScreen, SignalStrengthSetsBarsAndText)
{
    Ssd1306CtlI screen = makeStatusScreen();
    struct Case {
        int dbm;
        int level;
        const char* text;
    } const cases[] = {
        {-75, 1, "-75"}, {-10, 5, "-10"}, {5, 5, ""},      {10, 5, ""},       {9, 5, ""},  {0, 5, "0"},
        {-100, 0, "-100"}, {-90, 1, "-90"}, {-70, 2, "-70"}, {-50, 3, "-50"}, {-30, 4, "-30"},
        {-127, 0, "-127"}, {-128, 0, ""},  {127, 5, ""},
    };
    for (const auto& c : cases) {
        screen.updateRtti(static_cast<int8_t>(c.dbm));
        EXPECT_EQ(screen.signal().level(), c.level) << c.dbm;
        EXPECT_STREQ(screen.text(Ssd1306CtlI::kRssi).text(), c.text) << c.dbm;
    }
}

TEST_F(OledScreen, SinrAndCountdownTexts)
{
    Ssd1306CtlI screen = makeStatusScreen();
    // The field holds five characters, so 12.345 shows as "12.3" and -100.0 as "-100." with its
    // last digit cut. 150, -100.1, -120 and NaN all blank it.
    struct Sinr {
        double value;
        const char* text;
    } const sinrs[] = {
        {12.345, "12.3"}, {150, ""},     {100.0, "100.0"}, {-100.0, "-100."}, {-100.1, ""},
        {0, "0.0"},       {-7.25, "-7.2"}, {std::nan(""), ""}, {-120.0, ""},
    };
    for (const auto& c : sinrs) {
        screen.updateSinr(c.value);
        EXPECT_STREQ(screen.text(Ssd1306CtlI::kSinr).text(), c.text) << c.value;
    }

    // Six characters fit the field: anything longer shows a clear overflow
    // mark instead of its first six digits.
    struct Countdown {
        uint64_t value;
        const char* text;
    } const countdowns[] = {
        {0, ""},
        {1, "1"},
        {999999, "999999"},
        {1000000, "99999+"},
        {1234567, "99999+"},
        {std::numeric_limits<uint64_t>::max(), "99999+"},
    };
    // Zero blanks the field rather than showing "0".
    for (const auto& c : countdowns) {
        screen.updateCountdown(c.value);
        EXPECT_STREQ(screen.text(Ssd1306CtlI::kCountdown).text(), c.text) << c.value;
    }
}

// Slots 3 and 0 are outside the two the screen holds and change nothing. Slot 2 can then be set
// without touching slot 1.
TEST_F(OledScreen, UnknownSlotsAreIgnored)
{
    Ssd1306CtlI screen = makeStatusScreen();
    screen.setSimInserted(3, true);
    screen.setSimSelected(0, true);
    EXPECT_EQ(screen.sims().size(), 2u);
    screen.setSimInserted(2, true);
    EXPECT_TRUE(screen.sims().at(2).inserted());
    EXPECT_FALSE(screen.sims().at(1).inserted());
}

TEST_F(OledScreen, InitialScreen)
{
    Ssd1306CtlI::instance(kBus, kDisplay);
    Ssd1306CtlI screen = makeStatusScreen();
    screen.uiInit();
    screen.uiRedraw();
    expectScreen("status_initial");
}

TEST_F(OledScreen, ConnectedScreen)
{
    Ssd1306CtlI::instance(kBus, kDisplay);
    Ssd1306CtlI screen = makeStatusScreen();
    screen.uiInit();
    // Typing texts show nothing on their first draw and then two more characters per draw, so six
    // redraws show texts of up to ten characters in full.
    showConnectedState(screen);
    // The typing texts need a few redraws to show in full.
    for (int i = 0; i < 6; ++i)
        screen.uiRedraw();
    expectScreen("status_connected");

    const fs::path shot = fs::path(TARVEX_TEST_BINARY_DIR) / "panel" / "status_connected.png";
    fs::create_directories(shot.parent_path());
    fs::copy_file(i2cStatePath(kBus, kDisplay) + ".png", shot, fs::copy_options::overwrite_existing);
    EXPECT_GT(fs::file_size(shot), 100u);
}

// The network label is right-aligned: a shorter one must erase what a longer
// one left on its left, so "LTE+" then "LTE" shows the connected screen.
TEST_F(OledScreen, ShorterNetworkLabelAfterALongerOne)
{
    Ssd1306CtlI::instance(kBus, kDisplay);
    Ssd1306CtlI screen = makeStatusScreen();
    screen.uiInit();
    screen.updateNetworkInfo(NetworkInfo::LTE_PLUS);
    // Redrawn with the four-character label before connecting, so that its leading glyph is really
    // in display RAM when the shorter label replaces it.
    screen.uiRedraw();
    showConnectedState(screen);
    for (int i = 0; i < 6; ++i)
        screen.uiRedraw();
    expectScreen("status_connected");
}

TEST_F(OledScreen, NoSimAndNoNetworkScreen)
{
    Ssd1306CtlI::instance(kBus, kDisplay);
    Ssd1306CtlI screen = makeStatusScreen();
    screen.uiInit();
    screen.updateStateInfo("Initialization...");
    // -128 dBm and a SINR of -120 are values the tests above show as blank text.
    screen.updateRtti(-128);
    screen.updateSinr(-120.0);
    // "Initialization..." has 17 characters. After a first empty draw and two characters per draw,
    // it needs ten draws to show in full.
    for (int i = 0; i < 10; ++i)
        screen.uiRedraw();
    expectScreen("status_no_sim");
}

}  // namespace
