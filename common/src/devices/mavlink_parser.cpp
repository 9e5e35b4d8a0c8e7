/*
 * Feeds raw bytes through the MAVLink library's framing state for one channel and calls the stored
 * callback for each frame whose framing result is not incomplete. The buffer and status come from
 * the library's per-channel table. A frame split across two parse calls therefore completes in the
 * later call, and parsers on the same channel share that state.
 */
#include "tarvex/mavlink_parser.h"

#include <stdexcept>

MavlinkParser::MavlinkParser(uint8_t channel) : m_channel(channel)
{
    // The channel indexes the library's fixed table of parse buffers.
    if (channel >= MAVLINK_COMM_NUM_BUFFERS)
        throw std::runtime_error("MAVLink parser channel must be below 16");
}

void MavlinkParser::setOnReadyCallback(ReadyCallback callback)
{
    if (callback)
        m_callback = [cb = std::move(callback)](mavlink_message_t* msg, mavlink_framing_t) { cb(msg); };
    else
        m_callback = nullptr;
}

void MavlinkParser::setOnReadyCallback(FramedCallback callback)
{
    m_callback = std::move(callback);
}

void MavlinkParser::parse(const uint8_t* data, int length)
{
    if (length < 1)
        return;
    mavlink_message_t* rxmsg = mavlink_get_channel_buffer(m_channel);
    mavlink_status_t* status = mavlink_get_channel_status(m_channel);
    size_t pos = 0;
    const auto total = static_cast<size_t>(length);
    while (pos < total) {
        uint8_t result = MAVLINK_FRAMING_INCOMPLETE;
        // The return value is added to pos, so the loop keeps calling until every byte of the
        // buffer is consumed, and several frames in one buffer each reach the callback.
        pos += mavlink_frame_bytes(rxmsg, status, data + pos, total - pos, &m_message, &m_status, &result);
        if (result != MAVLINK_FRAMING_INCOMPLETE && m_callback)
            m_callback(&m_message, static_cast<mavlink_framing_t>(result));
    }
}
