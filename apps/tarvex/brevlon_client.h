#pragma once
// The flight-link client: logs in to the server with the modem identity,
// keeps four UDP sockets and seven named worker threads, bridges the flight
// controller's serial links, and routes MAVLink between them. Exactly one
// exists per process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "client_status.h"
#include "fan_out.h"
#include "flight_link_io.h"
#include "link_source.h"
#include "tarvex/external_module_settings.h"
#include "tarvex/rxtx_counter.h"
#include "tarvex/timed_counter.h"

class CRSFUart;
class MavlinkUart;
class Parameters;

class BrevlonClient {
public:
    BrevlonClient();
    ~BrevlonClient();

    BrevlonClient(const BrevlonClient&) = delete;
    BrevlonClient& operator=(const BrevlonClient&) = delete;

    // Start-up and idle loop; returns once the run flag drops (at once when
    // a stop was requested before it got going).
    void Start();
    // Lowers the run flag and joins every worker thread. Call only on the
    // thread that ran Start, after it returned (or when it never ran).
    void Stop();
    // Lowers the run flag and keeps Start from raising it again; safe from
    // any thread.
    void requestStop();

    void setStatus(ClientStatus status);
    ClientStatus status() const { return m_status.load(); }

    // Sets the SIM-power request from the configured RC channel.
    void checkPowerSimChannel(const mavlink_rc_channels_override_t& payload, const Parameters& parameters);

    // The message layer. `checksum_ok` is the parser's verdict on the frame;
    // `from` is the link it arrived on.
    void MavlinkHandler(const mavlink_message_t* msg, LinkSource from, bool checksum_ok);
    void onFcMessage(const mavlink_message_t* msg);
    void onCrsfFrame(const crsf_header_s* frame);

    // The client's own messages; each returns what sendToServer returned.
    int sendToServer(const mavlink_message_t& msg);
    int sendHeartbeat();
    int sendBind();
    int sendSystemHeartbeat();
    int sendParamValue(int index);
    int sendStatusText(const std::string& text);
    int sendInfoTexts();
    int sendAuth();

    std::uint8_t powerSimEnable() const { return m_power_sim_enable.load(); }
    std::uint8_t dataNetwork() const { return m_data_network.load(); }
    std::uint8_t dataFc() const { return m_data_fc.load(); }

private:
    void makeThread(const std::string& name, std::function<void()> body);
    bool waitForModemIdentity();
    void createSockets();
    void startBridges();
    // The handler's decisions, under m_handler_mutex: answers, state and
    // counters; true when the message goes on to the flight controller, and
    // the CRSF channels frame to queue when it yields one.
    bool route(const mavlink_message_t* msg, LinkSource from, bool checksum_ok,
               std::optional<crsf_channels_t_frame_s>& crsf_frame);
    // Packs and sends one own message with the next own sequence number.
    template <typename Payload>
    int sendOwn(const Payload& payload);
    std::shared_ptr<Socket> socket(const std::string& name) const;
    std::atomic<bool>& socketReady(const std::string& name) const { return *m_socket_ready.at(name); }

    void threadProcessStatus();
    void threadConnect();
    void threadSystem();
    void threadUDPListenerServer();
    void threadUDPListenerRc();
    void threadUDPListenerProxy();
    void threadUDPListenerLocal();
    void listen(const char* socket_name, LinkSource source, std::uint8_t channel, bool count_rx);

    std::shared_ptr<MavlinkUart> m_mavlink_uart;
    std::shared_ptr<CRSFUart> m_crsf_uart;
    RxTxCounter m_network_counter{2};
    RxTxCounter m_fc_counter{2};
    std::atomic<std::uint8_t> m_power_sim_enable{0};
    std::atomic<ClientStatus> m_status{ClientStatus::INIT};
    std::string m_server_url;
    std::unordered_map<std::string, std::thread> m_threads;
    std::unordered_map<std::string, std::shared_ptr<Socket>> m_sockets;
    // Per socket: open with both time-outs set. Only the "connect" thread
    // sets it, and the listeners receive only while it is up: a receive
    // entered between the open and the time-out setting would block without
    // end, and the time-out setter would wait on it for ever. Filled with
    // m_sockets, before any thread reads it.
    std::unordered_map<std::string, std::unique_ptr<std::atomic<bool>>> m_socket_ready;
    std::mutex m_handler_mutex;
    // The last BREVLON_HEARTBEAT: written by the handler, read by sendBind on
    // the "system" thread, so each field is one atomic value.
    std::atomic<std::uint64_t> m_last_heartbeat_time{0};
    std::atomic<std::uint8_t> m_last_heartbeat_sender{0};
    std::uint8_t m_system_id = 1;
    std::uint8_t m_component_id = 191;
    std::atomic<std::int32_t> m_server_misses{0};
    std::int32_t m_server_miss_limit = 5;
    std::uint64_t m_imei = 0xFFFFFFFFFFFFFFFFull;  // replaced before any thread reads it
    std::uint64_t m_firmware_version = 1;

    // Flipped by the counters' callbacks, which may fire on any thread while
    // the client lives; published by "process_status".
    std::atomic<std::uint8_t> m_data_network{0};
    std::atomic<std::uint8_t> m_data_fc{0};
    // Numbers every own message; each sender packs into its own record.
    std::atomic<std::uint8_t> m_own_sequence{0};
    std::atomic<bool> m_stop_requested{false};

    // Made on the handler's first call, under m_handler_mutex.
    std::optional<std::uint8_t> m_crsf_address;
    std::optional<TimedCounter> m_handler_counter;
    std::optional<TimedCounter> m_rc_counter;
    // Read on the first call of checkPowerSimChannel, from either the
    // handler or the CRSF read thread.
    std::once_flag m_sim_settings_once;
    ExternalModuleSettings m_sim_settings;

    // What the serial bridges' read threads call into. Owned by the client,
    // not by Start's frame, and released only after the bridges are joined.
    // The parsers and the converter exist from construction, the fan-out
    // from Start (it needs the sockets).
    std::unique_ptr<FanOut> m_fan_out;
    std::unique_ptr<MavlinkParser> m_fc_parser;
    std::unique_ptr<CrsfParser> m_crsf_parser;
    std::unique_ptr<CrsfToMavlink> m_converter;
};
