#pragma once
// A link of a track's handler chain. Outgoing samples pass every link in
// order before they are encrypted and sent; incoming RTCP passes them too.
// A plain MediaHandler passes everything unchanged. `send` puts a packet on
// the wire directly (RTCP reports, retransmissions).

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/common.hpp"

namespace rtc {

using message_vector = std::vector<binary>;
using message_callback = std::function<void(binary packet)>;

class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    virtual ~MediaHandler() = default;

    virtual void outgoing(message_vector& messages, const message_callback& send);
    virtual void incoming(message_vector& messages, const message_callback& send);

    // Appends `handler` at the end of this chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next() const;

    // Runs the whole chain from this link on.
    void outgoingChain(message_vector& messages, const message_callback& send);
    void incomingChain(message_vector& messages, const message_callback& send);

private:
    mutable std::mutex m_nextMutex;
    std::shared_ptr<MediaHandler> m_next;
};

}  // namespace rtc
