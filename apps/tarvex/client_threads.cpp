// The status, connection and system threads of the client.

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "brevlon_client.h"
#include "run_flag_sleep.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/shared_records.h"

using tarvex::Logger;
using tarvex::level;
using Module = tarvex::SharedExternalModule;

namespace {

// Logins sent, one a second, before the remote socket is closed and reopened.
constexpr int kLoginTries = 3;
// Close-and-reopen cycles before "No Data" is published: with 3 tries per cycle, the 31st failed
// login raises it, about 30 seconds in.
constexpr int kCyclesBeforeNoData = 10;
constexpr int kSocketTimeoutMs = 1000;
// System-thread ticks of 500 ms: the bind goes out on the 6th tick in a row with the button held,
// about 3 s.
constexpr unsigned kBindTicks = 5;
// The parameter reset comes on the 121st held tick, about 60 s.
constexpr unsigned kResetTicks = 120;

}  // namespace

void BrevlonClient::threadProcessStatus()
{
    // Every 250 ms: display text, status as the state of the FlightClient source, both activity
    // bytes and the SIM-power request.
    while (threadsRunning()) {
        const ClientStatus current = status();
        Module::updateStatusStr(statusDisplayText(current));
        Module::updateState(static_cast<unsigned char>(tarvex::StateSource::FlightClient),
                            static_cast<unsigned char>(current));
        Module::updateDataFc(m_data_fc.load());
        Module::updateDataNetwork(m_data_network.load());
        Module::updatePowerSimEnable(m_power_sim_enable.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

void BrevlonClient::threadConnect()
{
    int tries = 0;
    int cycles = 0;
    // This thread alone opens and closes the sockets, so it keeps their state
    // itself: asking a socket waits for the receive in progress on it (up to
    // its 1 s time-out), which would stretch every pass, and every login, to
    // two seconds.
    while (threadsRunning()) {
        for (const auto& [name, socket] : m_sockets) {
            std::atomic<bool>& ready = socketReady(name);
            if (ready) {
                Logger::log(level::debug, "socket '%s' is open", name.c_str());
                continue;
            }
            Logger::log(level::debug, "socket '%s' try open...", name.c_str());
            // A failed open leaves the flag down, so the socket is tried again on the next pass.
            if (socket->open(SOCK_DGRAM, 0) != 0) {
                Logger::log(level::err, "socket '%s' is not opened", name.c_str());
                continue;
            }
            if (socket->setRecvTimeout(kSocketTimeoutMs) != 0)
                Logger::log(level::err, "socket '%s' setRecvTimeout", name.c_str());
            else if (socket->setSendTimeout(kSocketTimeoutMs) != 0)
                Logger::log(level::err, "socket '%s' setSendTimeout", name.c_str());
            else
                Logger::log(level::debug, "socket '%s' is opened", name.c_str());
            ready = true;
        }

        switch (status()) {
        // INIT and BIND move straight to AUTH; the first login goes out on the next pass, a second
        // later.
        case ClientStatus::INIT:
        case ClientStatus::BIND:
            setStatus(ClientStatus::AUTH);
            break;
        case ClientStatus::AUTH:
            if (tries >= kLoginTries) {
                Logger::log(level::warn, "Closing 'mavlink_remote'...");
                if (const auto remote = socket("mavlink_remote")) {
                    // The flag is cleared before the close, so the listeners stop receiving on the
                    // remote socket first.
                    socketReady("mavlink_remote") = false;
                    remote->close();
                }
                ++cycles;
                tries = 0;
                // Skips the one-second sleep: the next pass reopens the socket and sends the first
                // login of a new cycle at once.
                continue;  // reopen and log in again within the same second
            }
            ++tries;
            Logger::log(level::debug, "Try auth... %d of %d", tries, kLoginTries);
            Logger::log(level::debug, "\t with imei: '%llu', version: '%llu'", static_cast<unsigned long long>(m_imei),
                        static_cast<unsigned long long>(m_firmware_version));
            sendAuth();
            if (cycles >= kCyclesBeforeNoData) {
                Module::updateStatusStr("No Data");
                Module::updateNoData(1);
                cycles = 0;
            }
            break;
        case ClientStatus::CONNECTED:
            // Clears "No Data" and restarts the try and cycle counts.
            Module::updateNoData(0);
            tries = 0;
            cycles = 0;
            break;
        default:
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void BrevlonClient::threadSystem()
{
    std::unique_ptr<GpioCtl> button;
    // Without a bind line there is no button, last_value stays 1, and bind and reset never
    // trigger.
    if (const auto& line = tarvex::Globals::m_board_config.bind_gpio) {
        button = std::make_unique<GpioCtl>(*line);
        button->init();
    }
    int last_value = 1;  // released; the line is active low
    std::uint8_t held = 0;

    while (threadsRunning()) {
        const ClientStatus current = status();
        // Nothing is sent until connected; the status is polled every 500 ms.
        if (current != ClientStatus::CONNECTED) {
            Logger::log(level::warn, "Client not connected status: '%s'", statusLogName(current));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }

        sendHeartbeat();
        sendSystemHeartbeat();
        const std::int32_t misses = m_server_misses.load();
        // Reaching the limit (5) sends the client back to AUTH; the continue skips the sleep, and
        // the next pass sleeps in the not-connected branch.
        if (misses >= m_server_miss_limit) {
            Logger::log(level::warn, "Server not response: %i of %i", misses, m_server_miss_limit);
            setStatus(ClientStatus::AUTH);
            continue;
        }

        if (button) {
            auto value = button->read();
            // A failed read keeps the last good value.
            if (value.success)
                last_value = std::get<0>(value.result);
            else
                Logger::log(level::err, "%s", std::get<1>(value.result).c_str());
        }

        if (last_value != 0) {
            held = 0;
        } else if (++held > kBindTicks) {
            sendBind();
            Logger::log(level::warn, "BIND SEND");
            setStatus(ClientStatus::BIND);
            if (held > kResetTicks) {
                tarvex::Globals::m_parameters.resetToDefault();
                Logger::log(level::warn, "RESET PARAMS");
                setStatus(ClientStatus::RESET);
                // After a reset the thread parks until the run flag drops, then returns, so
                // makeThread does not start it again.
                while (threadsRunning())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}
