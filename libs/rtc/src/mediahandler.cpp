/*
 * Links media handlers into a singly linked chain: addToChain walks to the last link and attaches
 * the new handler there, and the chain methods pass one message vector through each link in turn,
 * stopping once a link leaves it empty. The base hooks do nothing.
 */
#include "rtc/mediahandler.hpp"

namespace rtc {

void MediaHandler::outgoing(message_vector&, const message_callback&) {}

void MediaHandler::incoming(message_vector&, const message_callback&) {}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler)
{
    auto last = shared_from_this();
    while (auto n = last->next())
        last = n;
    std::lock_guard lock(last->m_nextMutex);
    last->m_next = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() const
{
    std::lock_guard lock(m_nextMutex);
    return m_next;
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send)
{
    for (auto link = shared_from_this(); link && !messages.empty(); link = link->next())
        link->outgoing(messages, send);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send)
{
    for (auto link = shared_from_this(); link && !messages.empty(); link = link->next())
        link->incoming(messages, send);
}

}  // namespace rtc
