// The client's own messages: MAVLink 2 from system 1, component 191, never
// signed, numbered by one counter shared by every sender, and sent only to
// the server.

#include <chrono>
#include <cstring>
#include <string>

#include "brevlon_client.h"
#include "mavlink_pack.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// Wire layouts (little-endian, full lengths) and CRC extra bytes.
constexpr std::uint32_t kHeartbeatId = 0;            // 9 bytes, extra 50
constexpr std::uint32_t kParamValueId = 22;          // 25 bytes, extra 220
constexpr std::uint32_t kStatusTextId = 253;         // 54 bytes, extra 83
constexpr std::uint32_t kBrevlonHeartbeatId = 8004;  // 9 bytes, extra 136
constexpr std::uint32_t kBrevlonBindId = 8005;       // 8 bytes, extra 28
constexpr std::uint32_t kBrevlonOskAuthId = 52020;   // 16 bytes, extra 18

constexpr std::size_t kStatusTextSize = 50;
const std::string kStatusTextPrefix = "BREVLON OSK: ";

void putLe(std::uint8_t* out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The URL as a viewer of the status texts may see it: without the login and
// password of its authority part.
std::string withoutCredentials(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

}  // namespace

void BrevlonClient::packOwn(mavlink_message_t& msg, std::uint32_t msgid, const void* payload, std::uint8_t length,
                            std::uint8_t crc_extra)
{
    packMavlink2(msg, msgid, payload, length, crc_extra, {m_system_id, m_component_id, m_own_sequence.fetch_add(1)});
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
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::uint8_t payload[9] = {};
    putLe(payload, static_cast<std::uint64_t>(now) / 1000000u, 8);
    payload[8] = 2;  // sender type of the aircraft side
    mavlink_message_t msg;
    packOwn(msg, kBrevlonHeartbeatId, payload, sizeof payload, 136);
    return sendToServer(msg);
}

int BrevlonClient::sendBind()
{
    std::uint8_t payload[8] = {};
    putLe(payload, m_last_heartbeat_time.load(), 8);
    mavlink_message_t msg;
    packOwn(msg, kBrevlonBindId, payload, sizeof payload, 28);
    return sendToServer(msg);
}

int BrevlonClient::sendSystemHeartbeat()
{
    std::uint8_t payload[9] = {};
    // custom_mode 0 (bytes 0-3)
    payload[4] = 18;  // onboard controller
    payload[5] = 8;   // autopilot: invalid, this is not a flight controller
    payload[6] = 0;   // base_mode
    payload[7] = 4;   // system_status: active
    payload[8] = 3;   // mavlink_version
    mavlink_message_t msg;
    packOwn(msg, kHeartbeatId, payload, sizeof payload, 50);
    return sendToServer(msg);
}

int BrevlonClient::sendParamValue(int index)
{
    std::uint8_t payload[25] = {};
    // param_value 0.0f (bytes 0-3), param_count 0 (4-5)
    putLe(payload + 6, static_cast<std::uint16_t>(index), 2);
    const char* id = index == 1 ? "OSK_DOMAIN" : "OSK_CAM_TYPE";
    std::memcpy(payload + 8, id, std::strlen(id));
    payload[24] = 1;  // MAV_PARAM_TYPE_UINT8
    mavlink_message_t msg;
    packOwn(msg, kParamValueId, payload, sizeof payload, 220);
    return sendToServer(msg);
}

int BrevlonClient::sendStatusText(const std::string& text)
{
    const std::string line = kStatusTextPrefix + text;
    if (line.size() > kStatusTextSize)
        return -1;
    std::uint8_t payload[54] = {};
    payload[0] = 6;  // severity: info
    std::memcpy(payload + 1, line.data(), line.size());
    // id 0 and chunk_seq 0
    mavlink_message_t msg;
    packOwn(msg, kStatusTextId, payload, sizeof payload, 83);
    return sendToServer(msg);
}

int BrevlonClient::sendInfoTexts()
{
    sendStatusText("IMEI " + std::to_string(m_imei));
    return sendStatusText("Connected to " + withoutCredentials(m_server_url));
}

int BrevlonClient::sendAuth()
{
    Logger::log(level::debug, "SendAuth msg...");
    std::uint8_t payload[16] = {};
    putLe(payload, m_imei, 8);
    putLe(payload + 8, m_firmware_version, 8);
    mavlink_message_t msg;
    packOwn(msg, kBrevlonOskAuthId, payload, sizeof payload, 18);
    return sendToServer(msg);
}
