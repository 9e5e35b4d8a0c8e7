/*
 * Keeps a bounded ring of recently sent RTP packets and resends them when the peer's RTCP generic
 * NACKs ask for them. outgoing() stores each non-RTCP packet under its sequence number, replacing
 * any copy with the same number, and once m_maxSize entries exist it overwrites the oldest slot.
 * incoming() walks compound RTCP, expands each packet id and bitmask into sequence numbers, and
 * sends the stored copies through the callback. Both share m_ring, m_newest and m_run under
 * m_mutex, and find() uses the run of consecutive numbers to avoid a linear scan.
 */
#include "rtc/rtcpnackresponder.hpp"

#include <unordered_set>

#include "rtc/rtp.hpp"

namespace rtc {
namespace {

std::uint32_t read32(const binary& p, std::size_t at)
{
    return (std::to_integer<std::uint32_t>(p[at]) << 24) | (std::to_integer<std::uint32_t>(p[at + 1]) << 16) |
           (std::to_integer<std::uint32_t>(p[at + 2]) << 8) | std::to_integer<std::uint32_t>(p[at + 3]);
}

std::uint16_t read16(const binary& p, std::size_t at)
{
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[at]) << 8) | std::to_integer<unsigned>(p[at + 1]));
}

// However often a viewer asks, a packet goes again at most this often: one
// NACK naming the same packets hundreds of times must not multiply traffic.
constexpr auto kResendInterval = std::chrono::milliseconds(100);

}  // namespace

// A size of zero is raised to 1, so the modulo on m_maxSize never divides by zero.
RtcpNackResponder::RtcpNackResponder(std::size_t maxSize) : m_maxSize(maxSize ? maxSize : 1) {}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&)
{
    std::lock_guard lock(m_mutex);
    for (const auto& m : messages) {
        if (m.size() < sizeof(RtpHeader) || isRtcp(m.data(), m.size()))
            continue;
        const auto seq = reinterpret_cast<const RtpHeader*>(m.data())->seqNumber();
        if (Stored* same = find(seq)) {
            same->packet.assign(m.begin(), m.end());
            same->resent = {};
            continue;
        }
        // m_run counts packets in a row whose sequence numbers follow each other, wrapping from
        // 65535 to 0; any gap resets it to 1.
        const bool next = !m_ring.empty() && seq == static_cast<std::uint16_t>(m_ring[m_newest].seq + 1);
        m_run = next ? m_run + 1 : 1;
        if (m_ring.size() < m_maxSize) {
            m_ring.push_back(Stored{seq, m, {}});
            m_newest = m_ring.size() - 1;
            continue;
        }
        // When the ring is full, the slot after the newest holds the oldest packet, so that slot
        // is reused; with m_maxSize 4 and m_newest 3, slot 0 is overwritten.
        m_newest = (m_newest + 1) % m_maxSize;
        Stored& slot = m_ring[m_newest];
        slot.seq = seq;
        slot.packet.assign(m.begin(), m.end());
        slot.resent = {};
    }
}

// Caller holds m_mutex.
RtcpNackResponder::Stored* RtcpNackResponder::find(std::uint16_t seq)
{
    if (m_ring.empty())
        return nullptr;
    // This is the distance back from the newest in 16-bit wrapping arithmetic: newest 2 and seq
    // 65534 give back 4. If storage was consecutive, the packet sits that many slots before
    // m_newest.
    const std::size_t back = static_cast<std::uint16_t>(m_ring[m_newest].seq - seq);
    if (back < m_ring.size()) {
        Stored& guess = m_ring[(m_newest + m_maxSize - back) % m_maxSize];
        if (guess.seq == seq)
            return &guess;
    }
    // If the current run of consecutive packets covers the whole ring, the direct guess is exact,
    // so a miss means the number is not stored; otherwise every slot is scanned.
    if (m_run >= m_ring.size())
        return nullptr;
    for (auto& s : m_ring)
        if (s.seq == seq)
            return &s;
    return nullptr;
}

// Generic NACK: RTPFB (205), FMT 1; after the sender and media SSRC, pairs of
// a packet id and a bitmask of the 16 following lost packets.
void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send)
{
    for (const auto& m : messages) {
        // The set lives per compound message, so a number named twice in it is answered at most
        // once, even if the resend interval has passed between the two mentions.
        std::unordered_set<std::uint16_t> answered;  // once per NACK, whatever the clock does
        std::size_t at = 0;
        while (at + 4 <= m.size()) {
            const unsigned fmt = std::to_integer<unsigned>(m[at]) & 0x1F;
            const unsigned type = std::to_integer<unsigned>(m[at + 1]);
            // The RTCP length field counts 32-bit words minus one, so a value of 3 means a 16-byte
            // packet.
            const std::size_t length = (static_cast<std::size_t>(read16(m, at + 2)) + 1) * 4;
            // A truncated packet ends parsing of the rest of this compound message.
            if (at + length > m.size())
                break;
            // 16 bytes covers the header, the sender SSRC, the media SSRC and at least one FCI
            // entry.
            if (type == 205 && fmt == 1 && length >= 16) {
                const std::uint32_t mediaSsrc = read32(m, at + 8);
                for (std::size_t f = at + 12; f + 4 <= at + length; f += 4) {
                    const std::uint16_t pid = read16(m, f);
                    const std::uint16_t blp = read16(m, f + 2);
                    // Bit -1 stands for pid itself and bit b for pid+b+1; for example, pid 100
                    // with blp 0x0005 yields 100, 101 and 103.
                    for (int bit = -1; bit < 16; ++bit) {
                        if (bit >= 0 && !(blp & (1u << bit)))
                            continue;
                        const auto seq = static_cast<std::uint16_t>(pid + bit + 1);
                        if (!answered.insert(seq).second)
                            continue;
                        binary copy;
                        {
                            std::lock_guard lock(m_mutex);
                            Stored* stored = find(seq);
                            // A packet stored under this number but with a different SSRC is not
                            // resent.
                            if (!stored || reinterpret_cast<const RtpHeader*>(stored->packet.data())->ssrc() != mediaSsrc)
                                continue;
                            const auto now = std::chrono::steady_clock::now();
                            if (stored->resent != std::chrono::steady_clock::time_point{} &&
                                now - stored->resent < kResendInterval)
                                continue;
                            stored->resent = now;
                            copy = stored->packet;
                        }
                        // The lock is released before sending, so the callback runs without
                        // m_mutex held.
                        send(std::move(copy));
                    }
                }
            }
            at += length;
        }
    }
}

std::size_t RtcpNackResponder::stored() const
{
    std::lock_guard lock(m_mutex);
    return m_ring.size();
}

}  // namespace rtc
