/*
 * Decides one status panel pass without touching the devices. The radio code maps to a network
 * label. The SIM timeout and the elapsed seconds give the countdown and whether SIM power is
 * raised. The record and the slot preference set the selected flags. The record's source and state
 * pick an LED pattern. The one global used here is UplinkState::led_phase: show_led_state flips it
 * after each pattern it draws, so alternate calls show the two colours of a pattern.
 */
#include "panel_logic.h"


#include "uplink_state.h"

namespace uplink {

NetworkInfo::Type network_type_for_radio(unsigned code)
{
    switch (code) {
    case 1:
        return NetworkInfo::E;
    case 2:
    case 5:
    case 9:
        return NetworkInfo::G3;
    case 3:
    case 4:
        return NetworkInfo::G;
    case 8:
        return NetworkInfo::LTE;
    case 12:
        return NetworkInfo::G5;
    default:
        return NetworkInfo::NONE;
    }
}

uint64_t effective_sim_timeout(const ExternalModuleSettings& settings)
{
    // Bit 63 set means the stored setting was negative; for example, a setting of -1 reads back as
    // 2^64-1 and gives 0.
    constexpr uint64_t kNegative = uint64_t{1} << 63;
    return settings.timeout >= kNegative ? 0 : settings.timeout;
}

SimPowerDecision decide_sim_power(uint8_t record_selected_sim, int64_t elapsed_s, uint64_t timeout_s)
{
    // A forced slot still within its timeout: timeout 30 and elapsed 12 give countdown 18, and
    // power is left as it is. At elapsed 30, or with no forced slot, the countdown is 0 and power
    // is raised.
    if (record_selected_sim != 0 && static_cast<uint64_t>(elapsed_s) < timeout_s)
        return {timeout_s - static_cast<uint64_t>(elapsed_s), false};
    return {0, true};
}

bool select_slots(SimMap& sims, const tarvex::ExternalModuleData& record, bool sim_power, SlotPreference& preference)
{
    // A forced slot is the only candidate, and only while SIM power is on; with power off every
    // slot is left unselected.
    if (record.selected_sim != 0) {
        for (auto& [slot, state] : sims)
            state.selected = sim_power && slot == record.selected_sim;
        return false;
    }
    for (auto& entry : sims)
        entry.second.selected = false;
    auto& first = sims.at(preference.first);
    auto& second = sims.at(preference.second);
    if (first.inserted)
        first.selected = true;
    else if (second.inserted)
        second.selected = true;
    // The swap comes after this pass's choice, so it shows next pass: with preference 1,2 and both
    // slots inserted, slot 1 is selected now and slot 2 next pass.
    if (record.no_data) {
        preference.swap();
        return true;
    }
    return false;
}

namespace {

enum class Colour { Red, Green, Blue, White, Off };

void paint(RGBLedI2C::CtlI& led, Colour colour)
{
    switch (colour) {
    case Colour::Red:
        led.setOnlyRed();
        break;
    case Colour::Green:
        led.setOnlyGreen();
        break;
    case Colour::Blue:
        led.setOnlyBlue();
        break;
    case Colour::White:
        led.setOnlyWhite();
        break;
    case Colour::Off:
        led.setColor(0, 0, 0);
        break;
    }
}

void blink(RGBLedI2C::CtlI& led, bool phase, uint8_t r, uint8_t g, uint8_t b)
{
    if (phase)
        led.setColor(r, g, b);
    else
        led.setColor(0, 0, 0);
}

}  // namespace

void led_pattern_group1(RGBLedI2C::CtlI& led, uint8_t state, bool phase)
{
    switch (state) {
    case 0:
        paint(led, Colour::Green);
        break;
    case 1:
        paint(led, phase ? Colour::Red : Colour::Blue);
        break;
    case 2:
        paint(led, phase ? Colour::White : Colour::Red);
        break;
    case 3:
        paint(led, phase ? Colour::White : Colour::Off);
        break;
    case 4:
        paint(led, phase ? Colour::White : Colour::Blue);
        break;
    case 254:
        paint(led, Colour::Red);
        break;
    default:
        paint(led, Colour::Off);
        break;
    }
}

void led_pattern_group4(RGBLedI2C::CtlI& led, uint8_t state, bool phase)
{
    switch (state) {
    case 0:
        paint(led, Colour::Red);
        break;
    case 1:
        blink(led, phase, 15, 0, 15);
        break;
    case 2:
        blink(led, phase, 15, 15, 0);
        break;
    case 3:
        paint(led, Colour::Blue);
        break;
    case 4:
        blink(led, phase, 15, 15, 15);
        break;
    default:
        paint(led, Colour::Off);
        break;
    }
}

void show_led_state(const std::weak_ptr<RGBLedI2C::CtlI>& weak, uint8_t source, uint8_t state)
{
    const std::shared_ptr<RGBLedI2C::CtlI> led = weak.lock();
    if (!led)
        return;
    const bool phase = UplinkState::led_phase;
    if (source == static_cast<uint8_t>(tarvex::StateSource::Updater))
        led_pattern_group1(*led, state, phase);
    else if (source == static_cast<uint8_t>(tarvex::StateSource::FlightClient))
        led_pattern_group4(*led, state, phase);
    else
        return;
    // This runs only when a pattern was drawn. At one pass per 100 ms, each two-colour pattern
    // repeats every 200 ms.
    UplinkState::led_phase = !phase;
}

}  // namespace uplink
