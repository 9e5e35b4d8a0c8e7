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
    for (int i = 0; i < length; ++i) {
        const auto result =
            static_cast<mavlink_framing_t>(mavlink_frame_char(m_channel, data[i], &m_message, &m_status));
        if (result != MAVLINK_FRAMING_INCOMPLETE && m_callback)
            m_callback(&m_message, result);
    }
}
