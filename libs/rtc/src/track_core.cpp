/*
 * Sends media samples and incoming RTCP through an optional handler's chain to the peer
 * connection, which is held weakly so a track never keeps it alive. The open and closed events
 * each fire at most once, and they are posted to the peer connection rather than run on the
 * caller's thread.
 */
#include "impl/track_core.hpp"

#include "impl/peer_connection_core.hpp"

namespace rtc::impl {

TrackCore::TrackCore(std::weak_ptr<PeerConnectionCore> pc, std::shared_ptr<Description::Media> d)
    : description(std::move(d)), m_pc(std::move(pc))
{
}

bool TrackCore::send(binary sample)
{
    // A track that is not yet open or already closed refuses to send, as does an empty sample.
    if (sample.empty() || !open || isClosed)
        return false;
    auto pc = m_pc.lock();
    if (!pc)
        return false;
    auto sendRaw = [pc](binary packet) { pc->sendMedia(std::move(packet)); };
    message_vector messages;
    messages.push_back(std::move(sample));
    std::lock_guard lock(chainMutex);
    if (handler)
        handler->outgoingChain(messages, sendRaw);
    // The handler may swallow every message; that counts as not sent.
    bool sent = !messages.empty();
    // The send comes before `&&` so every remaining message still goes out after one fails; the
    // result is true only if all succeed.
    for (auto& m : messages)
        sent = pc->sendMedia(std::move(m)) && sent;
    return sent;
}

void TrackCore::incomingRtcp(const binary& packet)
{
    auto pc = m_pc.lock();
    if (!pc)
        return;
    auto sendRaw = [pc](binary p) { pc->sendMedia(std::move(p)); };
    message_vector messages{packet};
    std::lock_guard lock(chainMutex);
    if (handler)
        handler->incomingChain(messages, sendRaw);
}

void TrackCore::opened()
{
    // exchange makes a repeated open a no-op.
    if (open.exchange(true))
        return;
    if (auto pc = m_pc.lock())
        pc->post([self = shared_from_this()] { self->openCallback(); });
}

void TrackCore::closed()
{
    if (isClosed.exchange(true))
        return;
    // A track that closes before it ever opened posts no closed callback.
    const bool wasOpen = open.exchange(false);
    if (auto pc = m_pc.lock(); pc && wasOpen)
        pc->post([self = shared_from_this()] { self->closedCallback(); });
}

}  // namespace rtc::impl
