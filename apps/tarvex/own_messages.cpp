// The client's own messages: MAVLink 2 from system 1, component 191, never
// signed, numbered by one counter shared by every sender, and sent only to
// the server.

#include <chrono>
#include <cstring>
#include <string>

#include "brevlon_client.h"
#include "mavlink_pack.h"
#include "url_credentials.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

const std::string kStatusTextPrefix = "BREVLON OSK: ";

}  // namespace

template <typename Payload>
int BrevlonClient::sendOwn(const Payload& payload)
{
    mavlink_message_t msg;
    packMavlink2(msg, payload, {m_system_id, m_component_id, m_own_sequence.fetch_add(1)});
    return sendToServer(msg);
}

int BrevlonClient::sendToServer(const mavlink_message_t& msg)
{
    const auto remote = socket("mavlink_remote");
    if (!remote)
        return -1;
    std::uint8_t frame[MAVLINK_MAX_PACKET_LEN];
    const unsigned length = mavlink_msg_to_send_buffer(frame, &msg);
    m_network_counter.emitTx();
    return remote->send(frame, length);
}

int BrevlonClient::sendHeartbeat()
{
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    mavlink_brevlon_heartbeat_t heartbeat{};
    heartbeat.time = static_cast<std::uint64_t>(now.count()) / 1000000u;
    heartbeat.sender_type = 2;  // the aircraft side
    return sendOwn(heartbeat);
}

int BrevlonClient::sendBind()
{
    mavlink_brevlon_bind_t bind{};
    bind.time = m_last_heartbeat_time.load();
    return sendOwn(bind);
}

int BrevlonClient::sendSystemHeartbeat()
{
    mavlink_heartbeat_t heartbeat{};
    heartbeat.custom_mode = 0;
    heartbeat.type = 18;          // onboard controller
    heartbeat.autopilot = 8;      // invalid: this is not a flight controller
    heartbeat.base_mode = 0;
    heartbeat.system_status = 4;  // active
    heartbeat.mavlink_version = 3;
    return sendOwn(heartbeat);
}

int BrevlonClient::sendParamValue(int index)
{
    mavlink_param_value_t value{};
    value.param_value = 0.0f;
    value.param_count = 0;
    value.param_index = static_cast<std::uint16_t>(index);
    const char* id = index == 1 ? "OSK_DOMAIN" : "OSK_CAM_TYPE";
    std::memcpy(value.param_id, id, std::strlen(id));
    value.param_type = 1;  // unsigned 8-bit
    return sendOwn(value);
}

int BrevlonClient::sendStatusText(const std::string& text)
{
    const std::string line = kStatusTextPrefix + text;
    mavlink_statustext_t status{};
    if (line.size() > sizeof status.text)
        return -1;
    status.severity = 6;  // info
    std::memcpy(status.text, line.data(), line.size());
    return sendOwn(status);
}

int BrevlonClient::sendInfoTexts()
{
    sendStatusText("IMEI " + std::to_string(m_imei));
    return sendStatusText("Connected to " + urlWithoutCredentials(m_server_url));
}

int BrevlonClient::sendAuth()
{
    Logger::log(level::debug, "SendAuth msg...");
    mavlink_brevlon_osk_auth_t auth{};
    auth.imei = m_imei;
    auth.version = m_firmware_version;
    return sendOwn(auth);
}
