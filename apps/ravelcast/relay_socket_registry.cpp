/*
 * Keeps, per name, a vector of sockets in registration order, oldest first, behind one mutex. set
 * moves a socket to the back. remove takes out only the given socket and drops the name once its
 * vector is empty. get copies the vector under the lock, then picks outside it the newest socket
 * still open, or else the newest one.
 */
#include "relay_socket_registry.h"

#include <algorithm>
#include <utility>

#include "rtc/websocket.hpp"
#include "streamer_globals.h"

RelaySocketRegistry::~RelaySocketRegistry() = default;

std::shared_ptr<rtc::WebSocket> RelaySocketRegistry::get(const std::string& name) const
{
    std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_sockets.find(name);
        if (it == m_sockets.end())
            return nullptr;
        // Copying the shared pointers lets isOpen() run without holding m_mutex.
        sockets = it->second;
    }
    // The holder that is closing still has its entry until its closed event
    // has run; an earlier socket still open answers meanwhile.
    const auto open = std::find_if(sockets.rbegin(), sockets.rend(), [](const auto& s) { return s->isOpen(); });
    // Example: for [A open, B closing], get returns A; when both are closed, it returns B.
    return open != sockets.rend() ? *open : sockets.back();
}

void RelaySocketRegistry::set(const std::string& name, std::shared_ptr<rtc::WebSocket> socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] creates an empty vector the first time a name is used.
    auto& sockets = m_sockets[name];
    // Erasing first means registering the same socket twice moves it to the back instead of
    // listing it twice.
    std::erase(sockets, socket);
    sockets.push_back(std::move(socket));
}

bool RelaySocketRegistry::remove(const std::string& name, const rtc::WebSocket* socket)
{
    std::shared_ptr<rtc::WebSocket> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_sockets.find(name);
        if (it == m_sockets.end())
            return false;
        auto& sockets = it->second;
        const auto found = std::find_if(sockets.begin(), sockets.end(), [&](const auto& s) { return s.get() == socket; });
        if (found == sockets.end())
            return false;
        // Moved out so that the last reference, and whatever its destruction does, is dropped
        // after the lock is released.
        removed = std::move(*found);
        sockets.erase(found);
        // size() counts names, so a name left with no sockets is erased.
        if (sockets.empty())
            m_sockets.erase(it);
    }
    // Released outside the lock.
    return true;
}

std::size_t RelaySocketRegistry::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sockets.size();
}

RelaySocketRegistry relaySocketRegistry;
