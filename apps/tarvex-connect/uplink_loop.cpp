#include "uplink_loop.h"

#include <net/if.h>

#include <chrono>
#include <exception>

#include "dhcp_client.h"
#include "link_down_watch.h"
#include "modem_ops.h"
#include "tarvex/exceptions.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/modem_ctl.h"
#include "tarvex/network_utils.h"
#include "uplink_state.h"
#include "wan_lease.h"

using tarvex::Logger;
using tarvex::level;

namespace uplink {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::seconds(5);
constexpr long kPassPauseMs = 5000;
constexpr long kMaxBackoff = 80;
constexpr int kConnectAttempts = 3;

struct LoopState {
    Clock::time_point last_poll;
    Clock::time_point last_recovery;
    long backoff = 5;
    WanLease lease;
};

void log_set_up(const char* iface)
{
    Logger::log(level::warn, "Interface '%s' found down while connected: setting it up", iface);
}

// udhcpc on a link that is down gets no lease, and the pass's look at the
// link is older than the modem's queries: at start-up, before the modem was
// known to be connected, or since then another process set it down. Looked
// at again just before the lease is asked for.
void ensure_link_up(const sconnman::Interface& wan)
{
    for (const sconnman::Interface& interface : sconnman::list_interfaces()) {
        if (interface.index != wan.index)
            continue;
        if (!(interface.flags & IFF_UP)) {
            log_set_up(interface.name);
            if (sconnman::set_link_state_global(interface, true) < 0)
                throw tarvex::modem_error("Failed to bring up interface");
        }
        return;
    }
}

void poll_modem(const char* device, const sconnman::Interface& interface, const std::list<std::string>& probes,
                sconnman::UdhcpcDHCPClient& dhcp, WanLease& lease)
{
    UplinkState::registered = modem_is_registered(device);
    if (!UplinkState::registered) {
        UplinkState::reset_modem();
        return;
    }
    read_signal_strength(device, UplinkState::modem_info);
    read_signal_info(device, UplinkState::signal_info);
    for (int attempt = 0; attempt < kConnectAttempts && running(); ++attempt) {
        UplinkState::connected = modem_is_connected(device);
        if (UplinkState::connected) {
            if (lease.due(interface, UplinkState::dhcp_done, has_ipv4_address(interface.name),
                          ipv4_routes_through(interface.name))) {
                UplinkState::dhcp_done = false;
                ensure_link_up(interface);
                // A link set down and up while the lease is taken, even
                // between its event script and the look at the routes, takes
                // the lease's routes with it: that look is then no record of
                // them, and the next poll takes a new lease.
                LinkDownWatch watch(interface.index);
                if (dhcp.acquire(interface) == 0) {
                    UplinkState::dhcp_done = true;
                    lease.taken(interface, ipv4_routes_through(interface.name));
                    if (watch.went_down()) {
                        Logger::log(level::warn, "Interface '%s' went down while its lease was taken: taking another",
                                    interface.name);
                        lease.lost();
                    }
                }
            }
            // One target at a time, so a stop request is not held up by the
            // remaining targets' connect time-outs.
            bool reached = false;
            for (auto probe = probes.begin(); probe != probes.end() && !reached && running(); ++probe)
                reached = is_tcp_connected_iface({*probe + ":443"}, interface.name, stopping);
            UplinkState::internet = reached;
            return;
        }
        UplinkState::dhcp_done = false;
        disable_autoconnect(device);
        enable_autoconnect(device);
        pause_while_running(1000);
    }
}

void recovery_check(const char* device, LoopState& state, Clock::time_point now)
{
    if (UplinkState::registered && UplinkState::connected) {
        state.last_recovery = now;
        state.backoff = 5;
        return;
    }
    try {
        disable_autoconnect(device);
    } catch (...) {
        state.last_recovery = now;
        throw;
    }
    state.backoff = state.backoff >= kMaxBackoff ? kMaxBackoff : std::min(state.backoff * 2, kMaxBackoff);
    state.last_recovery = now;
}

void pass(const char* iface, const char* device, const std::list<std::string>& probes, LoopState& state,
          sconnman::InterfaceManager& manager, sconnman::UdhcpcDHCPClient& dhcp)
{
    if (tarvex::Globals::m_board_config.modem_type == tarvex::BoardConfig::kModemNone) {
        DummyModemCtl identity("eth0");
        throw tarvex::modem_error("Modem not used. Skipped");
    }
    const std::vector<sconnman::Interface> interfaces = sconnman::list_interfaces();
    const sconnman::Interface* wan = nullptr;
    for (const sconnman::Interface& interface : interfaces) {
        if (is_wan_interface(iface, interface)) {
            wan = &interface;
            break;
        }
    }
    if (!wan) {
        state.lease.lost();
        Logger::log(level::warn, "Interface name '%s' not found", iface);
        throw tarvex::modem_error("Modem not found. Skipped");
    }
    // Set down by another process, the link would stay down for as long as
    // the modem stays connected. The kernel deleted the routes through it
    // when it went down: only a new lease puts them back.
    if (UplinkState::connected && !(wan->flags & IFF_UP)) {
        log_set_up(iface);
        state.lease.lost();
        if (sconnman::set_link_state_global(*wan, true) < 0)
            throw tarvex::modem_error("Failed to bring up interface");
    }
    // The switch takes the link down as well. Should it fail half-way, the
    // link stays down and the next pass sets it up as above.
    if (ensure_raw_ip(manager, *wan))
        state.lease.lost();

    const bool power = UplinkState::sim_power;
    set_sim_power(device, power);
    if (!power) {
        UplinkState::reset_modem();
        throw tarvex::modem_error("Power SIM is disabled");
    }

    if (!running())
        return;
    const Clock::time_point now = Clock::now();
    if (now - state.last_poll > kPollInterval) {
        try {
            poll_modem(device, *wan, probes, dhcp, state.lease);
        } catch (...) {
            state.last_poll = now;
            throw;
        }
        state.last_poll = now;
    }
    if (now - state.last_recovery > std::chrono::seconds(state.backoff))
        recovery_check(device, state, now);
}

}  // namespace

std::list<std::string> default_probe_addresses()
{
    return {"8.8.8.8", "1.1.1.1", "8.8.4.4", "1.0.0.1"};
}

bool is_wan_interface(const char* iface, const sconnman::Interface& interface)
{
    return sconnman::interface_name(interface) == iface;
}

bool ensure_raw_ip(sconnman::InterfaceManager& manager, const sconnman::Interface& interface)
{
    if (check_raw_ip(interface.name) != 0)
        return false;
    sconnman::NetlinkCtx* ctx = dynamic_cast<sconnman::NetlinkCtx*>(sconnman::net_ctx.get());
    if (!ctx || manager.set_link_state(ctx, interface, false) < 0)
        throw tarvex::modem_error("Failed to bring down interface");
    if (set_raw_ip(interface.name) < 0)
        throw tarvex::modem_error("Failed to set raw_ip");
    if (manager.set_link_state(ctx, interface, true) < 0)
        throw tarvex::modem_error("Failed to bring up interface");
    return true;
}

void uplink_loop(const char* iface, const char* device, const std::list<std::string>& probes)
{
    LoopState state;
    state.last_poll = state.last_recovery = Clock::now();
    sconnman::InterfaceManager manager;
    sconnman::UdhcpcDHCPClient dhcp(1, 3);
    while (running()) {
        try {
            pass(iface, device, probes, state, manager, dhcp);
        } catch (const std::exception& e) {
            Logger::log(level::critical, "%s", e.what());
        }
        Logger::flush();
        pause_while_running(kPassPauseMs);
    }
}

}  // namespace uplink
