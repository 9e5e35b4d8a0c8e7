#pragma once
// Modem queries of the uplink loop. Each opens the QMI control device with a
// controller of its own and closes it before returning.

#include <string>

#include "tarvex/qmi_device_ctl.h"

namespace uplink {

bool modem_is_registered(const std::string& device);
bool modem_is_connected(const std::string& device);
// Copy into `out` under UplinkState::lock.
void read_signal_strength(const std::string& device, QMIDeviceCtl::SignalStrength& out);
void read_signal_info(const std::string& device, QMIDeviceCtl::SignalInfo& out);
// Slots in error are powered off first; then, after 1 s, every slot on or off.
void set_sim_power(const std::string& device, bool on);
void power_cycle_sims(const std::string& device);
// Stop autoconnect when enabled, start it when disabled; tarvex::modem_error
// when the modem refuses.
void disable_autoconnect(const std::string& device);
void enable_autoconnect(const std::string& device);

// A pause that a signal does not shorten.
void whole_sleep_ms(long ms);
// True while the run flag is up.
bool running();
// True once a stop was asked for: what the libraries' waits ask.
bool stopping();
// A pause that ends early once the run flag drops, so a stop request ends
// the program promptly, whatever step it is in.
void pause_while_running(long ms);

}  // namespace uplink
