#pragma once
// What the uplink loop and the status panel thread share. modem_info and
// signal_info are guarded by `lock` (written exclusively, read shared); the
// flags are single atomics; sims, countdown and led_phase belong to the
// panel thread alone.

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "tarvex/external_sim_module.h"
#include "tarvex/qmi_device_ctl.h"

namespace UplinkState {

extern std::atomic<bool> led_phase;
extern tarvex::i2c::ExternalModuleSIMCtlI::SimMap sims;
extern uint64_t countdown;
extern std::shared_mutex lock;
extern std::atomic<bool> registered;
extern std::atomic<bool> connected;
extern std::atomic<bool> dhcp_done;
extern std::atomic<bool> internet;
extern QMIDeviceCtl::SignalStrength modem_info;
extern QMIDeviceCtl::SignalInfo signal_info;
extern std::atomic<bool> sim_power;

// Forgets the modem's readings and every link flag.
void reset_modem();
// Back to the start values (for tests).
void reset_all();

}  // namespace UplinkState
