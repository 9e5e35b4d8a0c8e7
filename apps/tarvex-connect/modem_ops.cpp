/*
 * Wraps single QMI queries and SIM power steps for the uplink loop, each on a controller made for
 * that call, and provides the run-flag checks and pauses that let the loop end promptly. Readings
 * meant for shared state are taken first and copied in under UplinkState::lock, and the SIM steps
 * check the run flag between slots.
 */
#include "modem_ops.h"

#include <time.h>

#include <cerrno>
#include <mutex>

#include "tarvex/exceptions.h"
#include "tarvex/globals.h"
#include "uplink_state.h"

namespace uplink {

void whole_sleep_ms(long ms)
{
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep writes what is left back into `left`, so an
    // interrupted sleep resumes for only the rest.
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

bool running()
{
    return tarvex::Globals::m_threads_started.load();
}

bool stopping()
{
    return !running();
}

void pause_while_running(long ms)
{
    // Slept in steps of at most 100 ms, with the flag checked between them: 250 ms is 100, 100,
    // then 50.
    for (long waited = 0; waited < ms && running(); waited += 100)
        whole_sleep_ms(ms - waited < 100 ? ms - waited : 100);
}

bool modem_is_registered(const std::string& device)
{
    QMIDeviceCtl ctl(device);
    return ctl.getServingSystem().registrationState == 1;
}

bool modem_is_connected(const std::string& device)
{
    QMIDeviceCtl ctl(device);
    return ctl.connectionStatus() == 2;
}

void read_signal_strength(const std::string& device, QMIDeviceCtl::SignalStrength& out)
{
    QMIDeviceCtl ctl(device);
    // The modem is queried before the lock is taken, so its wait does not hold up other users of
    // UplinkState::lock.
    QMIDeviceCtl::SignalStrength reading = ctl.getSignalStrength();
    std::unique_lock guard(UplinkState::lock);
    out = std::move(reading);
}

void read_signal_info(const std::string& device, QMIDeviceCtl::SignalInfo& out)
{
    QMIDeviceCtl ctl(device);
    const QMIDeviceCtl::SignalInfo reading = ctl.getSignalInfo();
    std::unique_lock guard(UplinkState::lock);
    out = reading;
}

void set_sim_power(const std::string& device, bool on)
{
    QMIDeviceCtl ctl(device);
    const QMIDeviceCtl::CardStatus status = ctl.getCardStatus();
    for (std::size_t i = 0; i < status.cards.size() && running(); ++i) {
        // Slot numbers start at 1 for card index 0.
        const auto slot = static_cast<uint8_t>(i + 1);
        if (status.cards[i].cardState == 2)
            ctl.uimPowerOffSim(slot);
        pause_while_running(1000);
        if (on)
            ctl.uimPowerOnSim(slot);
        else
            ctl.uimPowerOffSim(slot);
    }
}

void power_cycle_sims(const std::string& device)
{
    QMIDeviceCtl ctl(device);
    const QMIDeviceCtl::CardStatus status = ctl.getCardStatus();
    for (std::size_t i = 0; i < status.cards.size() && running(); ++i) {
        const auto slot = static_cast<uint8_t>(i + 1);
        ctl.uimPowerOffSim(slot);
        pause_while_running(1000);
        ctl.uimPowerOnSim(slot);
    }
}

void disable_autoconnect(const std::string& device)
{
    QMIDeviceCtl ctl(device);
    if (ctl.autoconnectSettings().status == 1 && !ctl.stopAutoconnect())
        throw tarvex::modem_error("Failed to modem stop autoconnection");
}

void enable_autoconnect(const std::string& device)
{
    QMIDeviceCtl ctl(device);
    if (ctl.autoconnectSettings().status == 0 && !ctl.startAutoconnect())
        throw tarvex::modem_error("Failed to modem start autoconnection");
}

}  // namespace uplink
