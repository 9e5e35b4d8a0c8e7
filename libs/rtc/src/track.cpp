/*
 * A public track handle that forwards to a shared impl::TrackCore. It reads mid and direction from
 * the core's description, sends data, and reports the open and closed flags. It also stores the
 * media handler under the core's chainMutex, along with the open and close callbacks.
 */
#include "rtc/track.hpp"

#include <srtp2/srtp.h>

#include "impl/track_core.hpp"

namespace rtc {

Track::Track(std::shared_ptr<impl::TrackCore> core) : m_core(std::move(core)) {}

Track::~Track() = default;

std::string Track::mid() const
{
    return m_core->description->mid();
}

Description::Direction Track::direction() const
{
    return m_core->description->direction();
}

bool Track::send(message_variant data)
{
    if (auto* bytes = std::get_if<binary>(&data))
        return m_core->send(std::move(*bytes));
    // Text is sent as its raw bytes through the copying overload, which leaves room for the SRTP
    // trailer.
    const auto& text = std::get<string>(data);
    return send(reinterpret_cast<const byte*>(text.data()), text.size());
}

bool Track::send(const byte* data, std::size_t size)
{
    // Room for SRTP's trailer, so protecting it in place needs no second copy.
    binary packet;
    packet.reserve(size + SRTP_MAX_TRAILER_LEN);
    packet.assign(data, data + size);
    return m_core->send(std::move(packet));
}

void Track::close()
{
    m_core->closed();
}

bool Track::isOpen() const
{
    return m_core->open;
}

bool Track::isClosed() const
{
    return m_core->isClosed;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    // chainMutex serialises replacing the handler against reading it in getMediaHandler.
    std::lock_guard lock(m_core->chainMutex);
    m_core->handler = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const
{
    std::lock_guard lock(m_core->chainMutex);
    return m_core->handler;
}

void Track::onOpen(std::function<void()> callback)
{
    m_core->openCallback = std::move(callback);
}

void Track::onClosed(std::function<void()> callback)
{
    m_core->closedCallback = std::move(callback);
}

}  // namespace rtc
