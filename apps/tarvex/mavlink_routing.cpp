// Where every MAVLink message goes: the flight controller's frames to the
// three network sockets, the network's messages through the handler.

#include <algorithm>
#include <cstring>

#include "brevlon_client.h"
#include "crsf_uart.h"
#include "mavlink_pack.h"
#include "mavlink_uart.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

constexpr std::uint32_t kBrevlonHeartbeat = 8004;
constexpr std::uint32_t kBrevlonOskHp = 52004;
constexpr std::uint32_t kBrevlonOskAuthResponse = 52021;
constexpr std::uint32_t kParamRequestRead = 20;
constexpr std::uint32_t kParamRequestList = 21;
constexpr std::uint8_t kRcChannelsOverrideCrcExtra = 124;

// Copies the payload as received into a zeroed record: bytes beyond the
// received length read as 0, never as what an earlier frame left behind.
template <typename Record>
Record readPayload(const mavlink_message_t& msg)
{
    Record record{};
    std::memcpy(&record, _MAV_PAYLOAD(&msg), std::min<std::size_t>(msg.len, sizeof record));
    return record;
}

std::uint64_t readU64(const std::uint8_t* bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

void checkTimedCounter(TimedCounter& counter)
{
    if (!counter.emit()) {
        Logger::log(level::debug, "Timed counter '%s': %llu", counter.id().c_str(), counter.count());
        counter.reset();
    }
}

}  // namespace

void BrevlonClient::onFcMessage(const mavlink_message_t* msg)
{
    Logger::log(level::debug, "MavlinkUart setOnReadyCallback: %d", static_cast<int>(msg->msgid));
    m_fan_out->send(*msg);
}

void BrevlonClient::onCrsfFrame(const crsf_header_s* frame)
{
    Logger::log(level::debug, "CRSFUart setOnReadyCallback: %d", static_cast<int>(frame->type));
    mavlink_message_t msg;
    std::memset(&msg, 0, sizeof msg);
    if (!m_converter->process(frame, &msg))
        return;
    if (msg.msgid == MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE)
        checkPowerSimChannel(readPayload<mavlink_rc_channels_override_t>(msg), tarvex::Globals::m_parameters);
    m_fan_out->send(msg);
}

void BrevlonClient::forwardToFc(const mavlink_message_t* msg)
{
    m_fc_counter.emitTx();
    if (m_mavlink_uart)
        m_mavlink_uart->send(msg);
}

void BrevlonClient::MavlinkHandler(const mavlink_message_t* msg, LinkSource from, bool checksum_ok)
{
    if (!tarvex::Globals::m_threads_started)
        return;
    Logger::log(level::debug, "MavlinkHandler msg id: %d", static_cast<int>(msg->msgid));
    std::lock_guard<std::mutex> lock(m_handler_mutex);

    if (!m_crsf_address) {
        m_crsf_address = CrsfSettings::modeToCrsfAddr(tarvex::Globals::m_parameters.crsfMode());
        m_handler_counter.emplace("MavlinkHandler", 1000);
    }
    checkTimedCounter(*m_handler_counter);

    switch (msg->msgid) {
    case MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE: {
        // The CRSF frame gets a fresh CRC, so only sticks whose MAVLink
        // checksum held may become one; the frame itself is relayed as is.
        const bool intact = from == LinkSource::Joystick || checksumMatches(*msg, kRcChannelsOverrideCrcExtra);
        if (!intact) {
            forwardToFc(msg);
            return;
        }
        const auto rc = readPayload<mavlink_rc_channels_override_t>(*msg);
        crsf_channels_t_frame_s frame{};
        mavlink_channels_to_crsf_channels(&rc, &frame, *m_crsf_address);
        checkPowerSimChannel(rc, tarvex::Globals::m_parameters);
        if (!m_rc_counter)
            m_rc_counter.emplace("RC_CHANNELS_OVERRIDE", 1000);
        checkTimedCounter(*m_rc_counter);
        forwardToFc(msg);
        if (m_crsf_uart)
            m_crsf_uart->push(frame);
        return;
    }
    case kBrevlonHeartbeat: {
        if (!checksum_ok)
            return;
        std::uint8_t payload[9] = {};
        std::memcpy(payload, _MAV_PAYLOAD(msg), std::min<std::size_t>(msg->len, sizeof payload));
        const std::uint64_t time = readU64(payload);
        m_last_heartbeat_time = time;
        m_last_heartbeat_sender = payload[8];
        Logger::log(level::debug, "BREVLON_HEARTBEAT: ");
        Logger::log(level::debug, "\ttime: %llu", static_cast<unsigned long long>(time));
        return;
    }
    case kBrevlonOskHp:
        if (checksum_ok)
            Logger::log(level::debug, "HP from GS recv");
        return;
    case kBrevlonOskAuthResponse: {
        // Only the server may accept the login: from the proxy or a local
        // client this would mark the link up without the server.
        if (!checksum_ok || from != LinkSource::Server)
            return;
        const int resp_type = msg->len > 0 ? _MAV_PAYLOAD(msg)[0] : 0;
        Logger::log(level::debug, "BREVLON_OSK_AUTH_RESPONSE: ");
        Logger::log(level::debug, "\tresp_type: %d", resp_type);
        if (resp_type == 2)
            sendAuth();
        else
            setStatus(ClientStatus::CONNECTED);
        return;
    }
    case kParamRequestList: {
        const auto request = readPayload<mavlink_param_request_list_t>(*msg);
        if (request.target_component != m_component_id)
            break;
        sendParamValue(0);
        sendInfoTexts();
        Logger::log(level::debug, "Response param list");
        return;
    }
    case kParamRequestRead: {
        const auto request = readPayload<mavlink_param_request_read_t>(*msg);
        if (request.target_component != m_component_id)
            break;
        sendParamValue(static_cast<std::uint16_t>(request.param_index));
        return;
    }
    default:
        break;
    }
    forwardToFc(msg);
}
