#pragma once
// The decisions of one status panel pass, apart from the devices: SIM power
// and the countdown, slot selection, the LED pattern and the network label.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "tarvex/external_module_settings.h"
#include "tarvex/external_sim_module.h"
#include "tarvex/rgb_led.h"
#include "tarvex/shared_records.h"
#include "tarvex/status_widgets.h"

namespace uplink {

using SimMap = tarvex::i2c::ExternalModuleSIMCtlI::SimMap;

NetworkInfo::Type network_type_for_radio(unsigned code);

// The SIM timeout in seconds as the countdown uses it: a negative setting
// (read back as 2^63 or more) counts as 0.
uint64_t effective_sim_timeout(const ExternalModuleSettings& settings);

struct SimPowerDecision {
    uint64_t countdown;
    bool set_power;  // false: SIM power stays as it is
};
// Countdown and SIM power for a record's forced slot after `elapsed_s`.
SimPowerDecision decide_sim_power(uint8_t record_selected_sim, int64_t elapsed_s, uint64_t timeout_s);

// The slot preference: first, then second.
struct SlotPreference {
    int first = 1;
    int second = 2;
    void swap() { std::swap(first, second); }
};
// Sets the selected flags of `sims` for this pass; true when the record's
// no-data flag was seen in automatic choice (the caller clears it and the
// preference is swapped for the next pass).
bool select_slots(SimMap& sims, const tarvex::ExternalModuleData& record, bool sim_power, SlotPreference& preference);

void led_pattern_group1(RGBLedI2C::CtlI& led, uint8_t state, bool phase);
void led_pattern_group4(RGBLedI2C::CtlI& led, uint8_t state, bool phase);
// Sets the LED for the publishing program and toggles the phase; other
// sources leave both alone.
void show_led_state(const std::weak_ptr<RGBLedI2C::CtlI>& led, uint8_t source, uint8_t state);

}  // namespace uplink
