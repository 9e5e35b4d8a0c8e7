#pragma once
// Keeps the last outgoing RTP packets and sends them again when the peer
// asks for them with a generic NACK (RFC 4585). A stored packet goes again at
// most once per NACK and once per 100 ms, however often a viewer names it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "rtc/mediahandler.hpp"

namespace rtc {

class RtcpNackResponder final : public MediaHandler {
public:
    static constexpr std::size_t DefaultMaxSize = 512;
    explicit RtcpNackResponder(std::size_t maxSize = DefaultMaxSize);

    void outgoing(message_vector& messages, const message_callback& send) override;
    void incoming(message_vector& messages, const message_callback& send) override;

    std::size_t stored() const;

private:
    const std::size_t m_maxSize;
    mutable std::mutex m_mutex;
    struct Stored {
        std::uint16_t seq = 0;
        binary packet;
        std::chrono::steady_clock::time_point resent;  // epoch: never
    };
    Stored* find(std::uint16_t seq);

    // The last packets in the order sent, the oldest overwritten in place:
    // its buffer is reused, so keeping a packet allocates nothing.
    std::vector<Stored> m_ring;
    std::size_t m_newest = 0;
    // Packets at the newest end numbered one after the other: while that
    // covers the whole ring, a number's slot follows from the newest's.
    std::size_t m_run = 0;
};

}  // namespace rtc
