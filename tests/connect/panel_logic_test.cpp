// Decisions of the status panel pass: network label, SIM power and
// countdown, slot choice, LED patterns, and the screen's reading of the
// shared record.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel_logic.h"
#include "panel_thread.h"
#include "status_screen.h"
#include "uplink_state.h"

using namespace uplink;

namespace {

// Test double for the LED controller: each setColor call is appended to colours as {r, g, b}, so a
// test can compare the whole sequence of colours shown.
class RecordingLed : public RGBLedI2C::CtlI {
public:
    RecordingLed() : CtlI(-1, -1) {}
    void setColor(uint8_t r, uint8_t g, uint8_t b) override { colours.push_back({r, g, b}); }
    std::vector<std::vector<int>> colours;

protected:
    // Level 9 is the value that appears in the expected red, blue and green patterns below, while
    // source 4's {15, 0, 15} does not depend on it.
    uint8_t onLevel() const override { return 9; }
};

// Builds a zeroed record with only selected_sim and no_data set; in these tests 0 is the automatic
// choice and 2 a forced slot.
tarvex::ExternalModuleData record(uint8_t selected, uint8_t noData = 0)
{
    tarvex::ExternalModuleData r{};
    r.selected_sim = selected;
    r.no_data = noData;
    return r;
}

}  // namespace

TEST(PanelLogic, RadioCodesMapToNetworkLabels)
{
    // Codes not listed here, such as 13 and the largest unsigned value, must also give NONE rather
    // than reading past any table.
    const std::pair<unsigned, NetworkInfo::Type> table[] = {
        {0, NetworkInfo::NONE}, {1, NetworkInfo::E},  {2, NetworkInfo::G3},    {3, NetworkInfo::G},
        {4, NetworkInfo::G},    {5, NetworkInfo::G3}, {6, NetworkInfo::NONE},  {7, NetworkInfo::NONE},
        {8, NetworkInfo::LTE},  {9, NetworkInfo::G3}, {10, NetworkInfo::NONE}, {11, NetworkInfo::NONE},
        {12, NetworkInfo::G5},  {13, NetworkInfo::NONE}, {0xFFFFFFFFu, NetworkInfo::NONE}};
    for (const auto& [code, type] : table)
        EXPECT_EQ(network_type_for_radio(code), type) << code;
}

// With a forced slot, the countdown is the third argument minus the second (30 - 0 = 30, 30 - 29 =
// 1), and power is set only once they meet, with countdown 0.
TEST(PanelLogic, ForcedSlotCountsDownThenPowers)
{
    EXPECT_EQ(decide_sim_power(2, 0, 30).countdown, 30u);
    EXPECT_FALSE(decide_sim_power(2, 0, 30).set_power);
    EXPECT_EQ(decide_sim_power(2, 29, 30).countdown, 1u);
    EXPECT_TRUE(decide_sim_power(2, 30, 30).set_power);
    EXPECT_EQ(decide_sim_power(2, 30, 30).countdown, 0u);
    // Automatic choice powers the SIMs at once.
    EXPECT_TRUE(decide_sim_power(0, 0, 30).set_power);
}

TEST(PanelLogic, NegativeTimeoutCountsAsZero)
{
    ExternalModuleSettings settings;
    settings.selected_sim = 2;
    // -5 stored as unsigned: read back as signed 64-bit, it is negative and must clamp to 0.
    settings.timeout = static_cast<uint64_t>(int64_t{-5});
    EXPECT_EQ(effective_sim_timeout(settings), 0u);
    // 1 << 63 is the lowest signed 64-bit value, so it also clamps to 0, while 30 passes
    // unchanged.
    settings.timeout = uint64_t{1} << 63;
    EXPECT_EQ(effective_sim_timeout(settings), 0u);
    settings.timeout = 30;
    EXPECT_EQ(effective_sim_timeout(settings), 30u);
    // With the raw value the forced slot would stay unpowered for ages.
    settings.timeout = static_cast<uint64_t>(int64_t{-5});
    const SimPowerDecision d = decide_sim_power(2, 0, effective_sim_timeout(settings));
    EXPECT_TRUE(d.set_power);
    EXPECT_EQ(d.countdown, 0u);
}

TEST(PanelLogic, SlotSelection)
{
    SimMap sims{{1, {true, false}}, {2, {true, false}}};
    // The preference carries over between calls: a no-data report in one pass changes the slot
    // chosen in the next.
    SlotPreference preference;
    // Forced slot 2: selected only with SIM power.
    select_slots(sims, record(2), false, preference);
    EXPECT_FALSE(sims[1].selected || sims[2].selected);
    select_slots(sims, record(2), true, preference);
    EXPECT_FALSE(sims[1].selected);
    EXPECT_TRUE(sims[2].selected);

    // Automatic: the preferred inserted slot; only slot 2 inserted: slot 2.
    select_slots(sims, record(0), true, preference);
    EXPECT_TRUE(sims[1].selected);
    EXPECT_FALSE(sims[2].selected);
    sims[1].inserted = false;
    select_slots(sims, record(0), true, preference);
    EXPECT_FALSE(sims[1].selected);
    EXPECT_TRUE(sims[2].selected);

    // No data: the flag is reported and slot 2 preferred from the next pass.
    sims[1].inserted = true;
    // The return value is the record's no-data flag; slot 1 stays selected in the pass that
    // reports it.
    EXPECT_TRUE(select_slots(sims, record(0, 1), true, preference));
    EXPECT_TRUE(sims[1].selected);
    // The record no longer reports no data, yet slot 2 wins over the still-inserted slot 1 because
    // of the preference kept from the last call.
    EXPECT_FALSE(select_slots(sims, record(0), true, preference));
    EXPECT_TRUE(sims[2].selected);
    EXPECT_FALSE(sims[1].selected);
}

TEST(PanelLogic, LedPatternsBySourceAlternateWithThePhase)
{
    // Resetting fixes the starting phase, so source 4's first call shows off and its second
    // magenta.
    UplinkState::reset_all();
    auto led = std::make_shared<RecordingLed>();
    std::weak_ptr<RGBLedI2C::CtlI> weak = led;
    for (int i = 0; i < 4; ++i)
        show_led_state(weak, 4, 1);
    // Each call flips the phase: off, magenta, off, magenta, which leaves the phase where it
    // began.
    EXPECT_EQ(led->colours, (std::vector<std::vector<int>>{{0, 0, 0}, {15, 0, 15}, {0, 0, 0}, {15, 0, 15}}));
    led->colours.clear();
    // The fifth call is in the same phase as the first, so blue comes before red.
    show_led_state(weak, 1, 1);  // checking: red / blue
    show_led_state(weak, 1, 1);
    show_led_state(weak, 1, 0);  // done: green
    // Any state other than 1 and 0 turns the LED off for source 1.
    show_led_state(weak, 1, 77);  // unknown: off
    EXPECT_EQ(led->colours, (std::vector<std::vector<int>>{{0, 0, 9}, {9, 0, 0}, {0, 9, 0}, {0, 0, 0}}));
    // Other sources change nothing, not even the phase.
    led->colours.clear();
    // Saved so the next step can check that an ignored source leaves the phase untouched.
    const bool phase = UplinkState::led_phase;
    show_led_state(weak, 254, 3);
    EXPECT_TRUE(led->colours.empty());
    EXPECT_EQ(UplinkState::led_phase.load(), phase);
    led.reset();
    // The weak pointer has expired, so the call must do nothing and must not fail.
    show_led_state(weak, 4, 3);  // gone: nothing
}

TEST(PanelLogic, RecordTextsEndAtTheirFieldsEvenWithoutNul)
{
    // The record at the very end of its allocation, its texts without NULs:
    // reading an identifier past its 6 bytes leaves the record.
    auto raw = std::make_unique<tarvex::ExternalModuleData>();
    tarvex::ExternalModuleData& r = *raw;
    // Filling by sizeof leaves no terminator in any of the three texts.
    std::memset(r.state_str, 'S', sizeof r.state_str);
    std::memset(r.status_str, 'T', sizeof r.status_str);
    std::memset(r.id_str, 'I', sizeof r.id_str);
    UplinkState::reset_all();
    tarvex::i2c::Ssd1306CtlI screen = make_status_screen();
    screen.uiInit();
    refresh_panel(screen, r);
    // Each shown text is exactly as long as its filled field (6 for the identifier, 20 for state
    // and status), so nothing past a field was read.
    EXPECT_EQ(std::string(screen.text(tarvex::i2c::Ssd1306CtlI::kId).text()), "IIIIII");
    EXPECT_EQ(std::string(screen.text(tarvex::i2c::Ssd1306CtlI::kState).text()), std::string(20, 'S'));
    EXPECT_EQ(std::string(screen.text(tarvex::i2c::Ssd1306CtlI::kStatus).text()), std::string(20, 'T'));
}

TEST(PanelLogic, SignalTextsFollowTheModemReadings)
{
    UplinkState::reset_all();
    {
        // The lock is held while the shared modem and signal readings are written, as the panel
        // reads them from another thread.
        std::unique_lock guard(UplinkState::lock);
        UplinkState::modem_info.radioInterface = 8;
        UplinkState::modem_info.strength = -75;
        UplinkState::signal_info.lte = QMIDeviceCtl::SignalInfo::Lte{};
        UplinkState::signal_info.lte->snr = 7.5;
    }
    tarvex::i2c::Ssd1306CtlI screen = make_status_screen();
    screen.uiInit();
    const tarvex::ExternalModuleData r{};
    refresh_panel(screen, r);
    EXPECT_EQ(std::string(screen.text(tarvex::i2c::Ssd1306CtlI::kRssi).text()), "-75");
    EXPECT_EQ(std::string(screen.text(tarvex::i2c::Ssd1306CtlI::kSinr).text()), "7.5");
    UplinkState::connected = true;
    refresh_panel(screen, r);
    // After reset_all, the next refresh must empty both texts rather than keep the last readings.
    UplinkState::reset_all();
    refresh_panel(screen, r);
    EXPECT_EQ(std::string(screen.text(tarvex::i2c::Ssd1306CtlI::kRssi).text()), "");
    EXPECT_EQ(std::string(screen.text(tarvex::i2c::Ssd1306CtlI::kSinr).text()), "");
}
