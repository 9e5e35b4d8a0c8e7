/*
 * Runs the client's life. The constructor wires the activity counters, parsers and converter.
 * Start pauses, raises the run flag, starts the status thread, waits for the modem identity, stops
 * the CRSF stub service and makes the sockets. It then starts the connect, listener and system
 * threads, builds the fan-out with its parser callback, starts the serial bridges and idles until
 * the flag drops. makeThread wraps each worker body in a restart loop bound to the global run
 * flag, and the destructor joins the workers before it tears down the bridges and what they call
 * into.
 */
#include "brevlon_client.h"

#include <sys/socket.h>

#include <chrono>
#include <exception>

#include "crsf_uart.h"
#include "loopback_server_udp.h"
#include "mavlink_uart.h"
#include "process_exit.h"
#include "run_flag_sleep.h"
#include "tarvex/defaults.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/shared_records.h"
#include "tarvex/system_ctl.h"
#include "tarvex/url_parser.h"

using tarvex::Logger;
using tarvex::level;

namespace {
// Assigned to m_firmware_version by Start once the modem identity is known; until then the member
// holds 1.
constexpr std::uint64_t kFirmwareVersion = 67841;  // 0x10901
// Handed to the flight-controller MavlinkParser at construction as its parser channel.
constexpr std::uint8_t kFcParserChannel = 3;
}  // namespace

// The server URL is only stored here; createSockets parses it for the remote host.
BrevlonClient::BrevlonClient() : m_server_url(tarvex::Globals::m_parameters_constants.serverUrl())
{
    // Every second receive flips bit 0, every second send bit 1 of the
    // activity byte. Set here, before any thread can emit: the counters'
    // setters do not lock.
    m_network_counter.setOnEmitRx([this] { m_data_network.fetch_xor(0x1); });
    m_network_counter.setOnEmitTx([this] { m_data_network.fetch_xor(0x2); });
    m_fc_counter.setOnEmitRx([this] { m_data_fc.fetch_xor(0x1); });
    m_fc_counter.setOnEmitTx([this] { m_data_fc.fetch_xor(0x2); });

    m_fc_parser = std::make_unique<MavlinkParser>(kFcParserChannel);
    m_crsf_parser = std::make_unique<CrsfParser>();
    m_converter = std::make_unique<CrsfToMavlink>();
    // The constructor body runs after the member initializers, so the converter gets system id 1
    // and component id 191.
    m_converter->system_id = m_system_id;
    m_converter->component_id = m_component_id;
}

BrevlonClient::~BrevlonClient()
{
    Logger::log(level::debug, "BREVLON OSK terminated");
    // Stop lowers the run flag, which also ends the bridges' loops, so the joins done by the
    // bridge destructors below can return.
    Stop();
    // The bridges' read threads feed the parsers, the fan-out and the
    // counters: join them (by destroying the bridges) before any of those go.
    m_crsf_uart.reset();
    m_mavlink_uart.reset();
    m_converter.reset();
    m_crsf_parser.reset();
    m_fc_parser.reset();
    m_fan_out.reset();
}

void BrevlonClient::requestStop()
{
    // Set before the run flag drops: Start checks it both before and after raising the flag, so a
    // request racing Start is not lost.
    m_stop_requested = true;
    tarvex::Globals::m_threads_started = false;
}

void BrevlonClient::Stop()
{
    // Lowering the flag ends every worker's loop and makeThread's restart loop; joinable() skips
    // threads already joined, so a second Stop joins nothing.
    tarvex::Globals::m_threads_started = false;
    for (auto& [name, thread] : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

void BrevlonClient::setStatus(ClientStatus status)
{
    // Stored atomically for the status, connect and system threads; logged on every call, even
    // when the status does not change.
    m_status = status;
    Logger::log(level::info, "status: %s", statusLogName(status));
}

void BrevlonClient::makeThread(const std::string& name, std::function<void()> body)
{
    // Each name must be used once: assigning over a still-joinable std::thread ends the program.
    m_threads[name] = std::thread([name, body = std::move(body)] {
        Logger::log(level::debug, "thread '%s' started", name.c_str());
        // An exception loses the pass that threw it, never the thread: the
        // body starts over (its loop state afresh) after a short pause, for
        // as long as the client runs.
        while (tarvex::Globals::m_threads_started) {
            try {
                body();
                // A body that returns ends the thread for good; only an exception leads to the
                // pause and a fresh call.
                break;
            } catch (const std::exception& e) {
                Logger::log(level::err, "thread '%s' exception: %s", name.c_str(), e.what());
            }
            sleepWhileRunning(std::chrono::milliseconds(100));
        }
        Logger::log(level::debug, "thread '%s' stopped", name.c_str());
    });
}

void BrevlonClient::checkPowerSimChannel(const mavlink_rc_channels_override_t& payload, const Parameters& parameters)
{
    // The settings are read once per client, so later changes to them are not seen here.
    std::call_once(m_sim_settings_once, [&] { m_sim_settings = parameters.externalModuleSettings(); });
    const unsigned channel = m_sim_settings.rc_channel_override;
    // Channel 0 turns the feature off; 1 to 17 pick chan1_raw to chan17_raw. Example: channel 5,
    // threshold 1500, chan5_raw 1600 gives 1; chan5_raw 1400 gives 0.
    if (channel == 0 || channel > 17)
        return;
    const std::uint16_t values[17] = {
        payload.chan1_raw,  payload.chan2_raw,  payload.chan3_raw,  payload.chan4_raw,  payload.chan5_raw,
        payload.chan6_raw,  payload.chan7_raw,  payload.chan8_raw,  payload.chan9_raw,  payload.chan10_raw,
        payload.chan11_raw, payload.chan12_raw, payload.chan13_raw, payload.chan14_raw, payload.chan15_raw,
        payload.chan16_raw, payload.chan17_raw};
    m_power_sim_enable = values[channel - 1] >= m_sim_settings.rc_channel_threshold ? 1 : 0;
}

bool BrevlonClient::waitForModemIdentity()
{
    // The identity wait of the library never gives up; this one reads at the
    // same pace but lets a stop signal end the program while it waits.
    for (;;) {
        tarvex::ModemData modem{};
        // A failed read (nonzero result) or an IMEI of 0 counts as not yet known.
        if (tarvex::SharedModemData::read(modem) == 0 && modem.imei != 0) {
            m_imei = modem.imei;
            return true;
        }
        // Ten 100 ms sleeps give one read per second, while the run flag is checked every 100 ms.
        for (int i = 0; i < 10; ++i) {
            if (!tarvex::Globals::m_threads_started)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

std::shared_ptr<Socket> BrevlonClient::socket(const std::string& name) const
{
    const auto it = m_sockets.find(name);
    // Unknown names give null; the connect thread checks for it, and FanOut holds the results as
    // weak pointers.
    return it == m_sockets.end() ? nullptr : it->second;
}

void BrevlonClient::createSockets()
{
    const auto url = URLParser::parse_url(m_server_url);
    // An unparsable server URL leaves the remote host empty.
    const std::string host = url ? url->host : std::string();
    auto add = [this](const char* name, std::shared_ptr<Socket> socket) {
        Logger::log(level::debug, "socket '%s' created", name);
        m_sockets[name] = std::move(socket);
        // Each socket starts not ready, so the connect thread opens it on its first pass.
        m_socket_ready[name] = std::make_unique<std::atomic<bool>>(false);
    };
    add("mavlink_remote", std::make_shared<ClientUdp>(host, tarvex::Defaults::mavlink_remote_port));
    // Its one sender is the streamer on this host: a datagram from the
    // network must not move the sticks.
    add("rc_override_proxy", std::make_shared<LoopbackServerUdp>(tarvex::Defaults::rc_override_proxy_port));
    // The proxy socket sends to a port on this host.
    add("mavlink_proxy", std::make_shared<ClientUdp>("127.0.0.1", tarvex::Defaults::mavlink_proxy_port));
    add("mavlink_local", std::make_shared<ServerUdp>(tarvex::Defaults::mavlink_local_port));
}

void BrevlonClient::startBridges()
{
    auto& parameters = tarvex::Globals::m_parameters;

    auto mavlink = std::make_shared<MavlinkUart>(parameters.mavSerialPath(), parameters.mavBaud());
    // Both bridges count their received bytes on the flight-controller counter, which flips bit 0
    // of m_data_fc.
    mavlink->setOnReadyCallback([this](unsigned char* data, int count) {
        m_fc_counter.emitRx();
        m_fc_parser->parse(data, count);
    });

    std::shared_ptr<CRSFUart> crsf;
    const std::string crsf_path = parameters.crsfSerialPath();
    // The CRSF bridge exists only when a CRSF serial path is configured; otherwise m_crsf_uart
    // stays null.
    if (!crsf_path.empty()) {
        // The parser's frame handler is set before its bridge is made, so no frame is parsed
        // without it.
        m_crsf_parser->setOnReadyCallback([this](const crsf_header_s* frame) { onCrsfFrame(frame); });
        crsf = std::make_shared<CRSFUart>(crsf_path, parameters.crsfBaud());
        crsf->setOnReadyCallback([this](unsigned char* data, int count) {
            m_fc_counter.emitRx();
            m_crsf_parser->parse(data, count);
        });
    }

    {
        // The listeners already run, and the handler reads the bridges.
        std::lock_guard<std::mutex> lock(m_handler_mutex);
        m_mavlink_uart = mavlink;
        m_crsf_uart = crsf;
    }
    // The read threads start only after both pointers are stored under the handler mutex.
    mavlink->try_start();
    if (crsf)
        crsf->try_start();
}

void BrevlonClient::Start()
{
    // A fixed one-second pause before anything starts.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Logger::log(level::debug, "BREVLON OSK started");
    if (m_stop_requested)
        return;
    tarvex::Globals::m_threads_started = true;
    if (m_stop_requested) {  // a stop that raced the line above
        tarvex::Globals::m_threads_started = false;
        return;
    }

    // Started first, so the status (INIT) is published while the modem identity is awaited.
    makeThread("process_status", [this] { threadProcessStatus(); });

    // False means the run flag dropped while waiting; nothing past this point is then set up.
    if (!waitForModemIdentity())
        return;
    m_firmware_version = kFirmwareVersion;
    Logger::log(level::info, "IMEI: '%llu', FIRMWARE: '%llu'", static_cast<unsigned long long>(m_imei),
                static_cast<unsigned long long>(m_firmware_version));

    {
        process_exit::StartupStep step;
        SystemCtl::stop(SystemCtl::CrsfStub);
    }

    // Must come before the threads below: they walk m_sockets and m_socket_ready without a lock.
    createSockets();

    makeThread("connect", [this] { threadConnect(); });
    makeThread("udp_listener_server", [this] { threadUDPListenerServer(); });
    makeThread("udp_listener_rc", [this] { threadUDPListenerRc(); });
    makeThread("udp_listener_proxy", [this] { threadUDPListenerProxy(); });
    makeThread("udp_listener_local", [this] { threadUDPListenerLocal(); });
    makeThread("system", [this] { threadSystem(); });

    // Built only once the sockets exist; each frame goes to the remote server, the proxy and the
    // local socket, counted on the network counter.
    m_fan_out = std::make_unique<FanOut>(
        std::vector<std::weak_ptr<Socket>>{socket("mavlink_remote"), socket("mavlink_proxy"), socket("mavlink_local")},
        m_network_counter);
    // Set before startBridges, so the MAVLink bridge never reads a frame before its handler
    // exists.
    m_fc_parser->setOnReadyCallback([this](mavlink_message_t* msg, std::uint8_t) { onFcMessage(msg); });

    startBridges();

    // Returns when the run flag drops, through requestStop or otherwise.
    while (tarvex::Globals::m_threads_started)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
