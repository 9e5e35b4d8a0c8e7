#pragma once
// Keeps the last outgoing RTP packets and sends them again when the peer
// asks for them with a generic NACK (RFC 4585). A stored packet goes again at
// most once per NACK and once per 100 ms, however often a viewer names it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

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
        binary packet;
        std::chrono::steady_clock::time_point resent;  // epoch: never
    };
    std::deque<std::uint16_t> m_order;
    std::unordered_map<std::uint16_t, Stored> m_packets;
};

}  // namespace rtc
