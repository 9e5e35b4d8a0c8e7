/*
 * Reassembles CRSF frames from a byte stream: it waits for the sync byte, reads the length byte,
 * collects length + 2 bytes, checks the CRC over type and payload and hands good frames to the
 * callback. State persists across parse calls, so a frame may arrive split over chunks.
 */
#include "tarvex/crsf_parser.h"

#include "tarvex/logger.h"

using tarvex::level;
using tarvex::Logger;

void CrsfParser::setOnReadyCallback(ReadyCallback callback)
{
    m_callback = std::move(callback);
}

void CrsfParser::process_crsf_packet(const crsf_header_s* frame)
{
    Logger::log(level::debug, "CRSFUart process_crsf_packet: %d", frame->type);
}

void CrsfParser::parse(const uint8_t* data, int length)
{
    for (int i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        if (!m_synced) {
            if (b == CRSF_SYNC_BYTE) {
                m_buffer[0] = b;
                m_position = 1;
                m_synced = true;
            }
            continue;
        }
        m_buffer[m_position++] = b;
        if (m_position < 2)
            continue;
        const int len = m_buffer[1];
        // A bad length drops the frame and hunting restarts at the next byte, so bytes already
        // buffered are not rescanned for a sync byte.
        if (len == 0 || len > CRSF_MAX_LENGTH_BYTE) {
            m_position = 0;
            m_synced = false;
            continue;
        }
        if (m_position < len + 2)
            continue;
        const uint8_t computed = crsf_crc8().calc(m_buffer + 2, static_cast<uint16_t>(len - 1));
        const uint8_t received = m_buffer[len + 1];
        // The frame pointer refers to m_buffer, which the next frame overwrites, so it is valid
        // only during the callback.
        if (computed != received)
            Logger::log(level::warn, "Calculated CRC: 0x%02X, Expected CRC: 0x%02X", computed, received);
        else if (m_callback)
            m_callback(reinterpret_cast<const crsf_header_s*>(m_buffer));
        m_position = 0;
        m_synced = false;
    }
}
