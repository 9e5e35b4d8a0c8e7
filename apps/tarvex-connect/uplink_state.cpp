/*
 * Defines the state shared by the uplink loop and the panel, with its start values and two resets.
 * reset_modem clears the modem readings under the exclusive lock, then the link flags. reset_all
 * also restores the panel's own values.
 */
#include "uplink_state.h"

#include <mutex>

namespace UplinkState {

namespace {
tarvex::i2c::ExternalModuleSIMCtlI::SimMap initialSims()
{
    return {{1, {false, true}}, {2, {false, false}}};
}
}  // namespace

std::atomic<bool> led_phase{false};
tarvex::i2c::ExternalModuleSIMCtlI::SimMap sims = initialSims();
uint64_t countdown = 0;
std::shared_mutex lock;
std::atomic<bool> registered{false};
std::atomic<bool> connected{false};
std::atomic<bool> dhcp_done{false};
std::atomic<bool> internet{false};
QMIDeviceCtl::SignalStrength modem_info;
QMIDeviceCtl::SignalInfo signal_info{};
std::atomic<bool> sim_power{false};

void reset_modem()
{
    {
        // Both readings are replaced under the exclusive lock, so a shared reader never sees one
        // half cleared. The flags after the block are atomics and need no lock.
        std::unique_lock guard(lock);
        modem_info = QMIDeviceCtl::SignalStrength{};
        signal_info = QMIDeviceCtl::SignalInfo{};
    }
    registered = false;
    connected = false;
    dhcp_done = false;
    internet = false;
}

void reset_all()
{
    reset_modem();
    led_phase = false;
    sims = initialSims();
    countdown = 0;
    sim_power = false;
}

}  // namespace UplinkState
