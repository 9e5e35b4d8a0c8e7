/*
 * Holds a data channel's label and init settings and turns transport events into user callbacks
 * posted through the owning peer connection. It reaches that connection only through a weak
 * pointer, so a channel never keeps it alive, and each event is silently dropped once the
 * connection is gone.
 */
#include "impl/datachannel_core.hpp"

#include "impl/peer_connection_core.hpp"

namespace rtc::impl {

DataChannelCore::DataChannelCore(std::weak_ptr<PeerConnectionCore> pc, std::string l, DataChannelInit i)
    : label(std::move(l)), init(std::move(i)), m_pc(std::move(pc))
{
}

bool DataChannelCore::send(bool isBinary, const byte* data, std::size_t size)
{
    auto pc = m_pc.lock();
    // Returns false both when the connection no longer exists and when it refuses the message.
    return pc && pc->sendChannelMessage(*this, isBinary, data, size);
}

void DataChannelCore::handedOn(std::size_t size)
{
    // Only when remove reports true is the low-buffer callback posted. The captured
    // shared_from_this keeps the channel alive until the callback runs.
    if (!buffered.remove(size))
        return;
    if (auto pc = m_pc.lock())
        pc->post([self = shared_from_this()] { self->buffered.lowCallback(); });
}

void DataChannelCore::opened()
{
    // The exchange makes only the first call post openCallback.
    if (open.exchange(true))
        return;
    if (auto pc = m_pc.lock())
        pc->post([self = shared_from_this()] { self->openCallback(); });
}

void DataChannelCore::closed()
{
    if (isClosed.exchange(true))
        return;
    // A channel closed before it ever opened gets no closedCallback, and a second close does
    // nothing.
    const bool wasOpen = open.exchange(false);
    if (auto pc = m_pc.lock(); pc && wasOpen)
        pc->post([self = shared_from_this()] { self->closedCallback(); });
}

void DataChannelCore::received(bool isBinary, binary data)
{
    auto pc = m_pc.lock();
    if (!pc)
        return;
    pc->post([self = shared_from_this(), isBinary, data = std::move(data)]() mutable {
        if (isBinary)
            self->messageCallback(message_variant(std::move(data)));
        else
            self->messageCallback(
                message_variant(std::string(reinterpret_cast<const char*>(data.data()), data.size())));
    });
}

}  // namespace rtc::impl
