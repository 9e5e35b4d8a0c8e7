// Where every MAVLink message goes: the flight controller's frames to the
// three network sockets, the network's messages through the handler.

#include <algorithm>
#include <cstring>

#include "brevlon_client.h"
#include "crsf_uart.h"
#include "mavlink_pack.h"
#include "mavlink_uart.h"
#include "timed_counter_log.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

constexpr std::uint8_t kRcChannelsOverrideCrcExtra = mavlink_msg_traits<mavlink_rc_channels_override_t>::crc_extra;

// The payload as received in a zeroed record: bytes beyond the received
// length read as 0, never as what an earlier frame left behind.
template <typename Record>
Record readPayload(const mavlink_message_t& msg)
{
    Record record;
    mavlink_decode(&msg, &record);
    return record;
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
    if (m_fan_out)  // made with the sockets, once the client runs
        m_fan_out->send(msg);
}

void BrevlonClient::MavlinkHandler(const mavlink_message_t* msg, LinkSource from, bool checksum_ok)
{
    if (!tarvex::Globals::m_threads_started)
        return;
    Logger::log(level::debug, "MavlinkHandler msg id: %d", static_cast<int>(msg->msgid));
    std::optional<crsf_channels_t_frame_s> crsf_frame;
    bool to_fc = false;
    std::shared_ptr<MavlinkUart> mavlink_uart;
    std::shared_ptr<CRSFUart> crsf_uart;
    {
        std::lock_guard<std::mutex> lock(m_handler_mutex);
        to_fc = route(msg, from, checksum_ok, crsf_frame);
        mavlink_uart = m_mavlink_uart;
        crsf_uart = m_crsf_uart;
    }
    // The serial writes wait on the flight controller (up to the port's write
    // time-out), so they run after the handler's lock is released: a flight
    // controller that stops reading must not hold up the other links.
    if (to_fc) {
        m_fc_counter.emitTx();
        if (mavlink_uart)
            mavlink_uart->send(msg);
    }
    if (crsf_frame && crsf_uart)
        crsf_uart->push(*crsf_frame);
}

bool BrevlonClient::route(const mavlink_message_t* msg, LinkSource from, bool checksum_ok,
                          std::optional<crsf_channels_t_frame_s>& crsf_frame)
{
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
        if (!intact)
            return true;
        const auto rc = readPayload<mavlink_rc_channels_override_t>(*msg);
        crsf_channels_t_frame_s frame{};
        mavlink_channels_to_crsf_channels(&rc, &frame, *m_crsf_address);
        checkPowerSimChannel(rc, tarvex::Globals::m_parameters);
        if (!m_rc_counter)
            m_rc_counter.emplace("RC_CHANNELS_OVERRIDE", 1000);
        checkTimedCounter(*m_rc_counter);
        crsf_frame = frame;
        return true;
    }
    case MAVLINK_MSG_ID_BREVLON_HEARTBEAT: {
        if (!checksum_ok)
            return false;
        const auto heartbeat = readPayload<mavlink_brevlon_heartbeat_t>(*msg);
        m_last_heartbeat_time = heartbeat.time;
        m_last_heartbeat_sender = heartbeat.sender_type;
        Logger::log(level::debug, "BREVLON_HEARTBEAT: ");
        Logger::log(level::debug, "\ttime: %llu", static_cast<unsigned long long>(heartbeat.time));
        return false;
    }
    case MAVLINK_MSG_ID_BREVLON_OSK_HP:
        if (checksum_ok)
            Logger::log(level::debug, "HP from GS recv");
        return false;
    case MAVLINK_MSG_ID_BREVLON_OSK_AUTH_RESPONSE: {
        // Only the server may accept the login: from the proxy or a local
        // client this would mark the link up without the server.
        if (!checksum_ok || from != LinkSource::Server)
            return false;
        const int resp_type = readPayload<mavlink_brevlon_osk_auth_response_t>(*msg).resp_type;
        Logger::log(level::debug, "BREVLON_OSK_AUTH_RESPONSE: ");
        Logger::log(level::debug, "\tresp_type: %d", resp_type);
        if (resp_type == 2)
            sendAuth();
        else
            setStatus(ClientStatus::CONNECTED);
        return false;
    }
    case MAVLINK_MSG_ID_PARAM_REQUEST_LIST: {
        const auto request = readPayload<mavlink_param_request_list_t>(*msg);
        if (request.target_component != m_component_id)
            break;
        sendParamValue(0);
        sendInfoTexts();
        Logger::log(level::debug, "Response param list");
        return false;
    }
    case MAVLINK_MSG_ID_PARAM_REQUEST_READ: {
        const auto request = readPayload<mavlink_param_request_read_t>(*msg);
        if (request.target_component != m_component_id)
            break;
        sendParamValue(static_cast<std::uint16_t>(request.param_index));
        return false;
    }
    default:
        break;
    }
    return true;
}
