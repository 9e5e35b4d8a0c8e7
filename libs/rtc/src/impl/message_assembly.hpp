#pragma once
// Data channel messages put back together from the pieces usrsctp hands over.
//
// usrsctp delivers a message larger than its partial delivery point in pieces,
// the last one marked end of record; every piece of one message carries the
// message's first TSN. While one message is in pieces, usrsctp may hand over
// later whole messages of the same stream before the rest of it. A message is
// delivered whole and in its stream's order, or, when larger than the limit,
// not at all.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "rtc/common.hpp"

namespace rtc::impl {

class MessageAssembly final {
public:
    struct Piece {
        std::uint16_t stream = 0;
        std::uint32_t ppid = 0;
        std::uint32_t tsn = 0;  // the message's first TSN, the same in every piece
        bool unordered = false;
        bool endOfRecord = false;
        binary data;
    };
    struct Message {
        std::uint16_t stream = 0;
        std::uint32_t ppid = 0;
        binary data;
    };

    // `maxMessageSize`: larger messages are refused. `maxWaiting`: the bytes of
    // later messages held back for one in pieces; more means its rest was
    // abandoned (partial reliability) and will never come.
    MessageAssembly(std::size_t maxMessageSize, std::size_t maxWaiting)
        : m_maxMessageSize(maxMessageSize), m_maxWaiting(maxWaiting)
    {
    }

    // The messages this piece completes or releases, in delivery order.
    std::vector<Message> add(Piece piece);

private:
    struct Partial {
        std::uint32_t tsn = 0;
        std::uint32_t ppid = 0;
        binary data;
        bool dropping = false;       // refused or given up: the rest is dropped as it comes
        std::vector<Message> later;  // whole messages of the stream that must wait for it
        std::size_t laterBytes = 0;
    };

    void start(Piece& piece);
    void append(Partial& partial, std::uint16_t stream, const binary& data) const;
    void refuse(std::uint16_t stream) const;

    const std::size_t m_maxMessageSize;
    const std::size_t m_maxWaiting;
    std::map<std::uint16_t, Partial> m_partials;  // by stream
};

}  // namespace rtc::impl
