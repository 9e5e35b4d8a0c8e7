#include "relay_socket_registry.h"

#include <utility>

#include "rtc/websocket.hpp"
#include "streamer_globals.h"

RelaySocketRegistry::~RelaySocketRegistry() = default;

std::shared_ptr<rtc::WebSocket> RelaySocketRegistry::get(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_sockets.find(name);
    return it == m_sockets.end() ? nullptr : it->second;
}

void RelaySocketRegistry::set(const std::string& name, std::shared_ptr<rtc::WebSocket> socket)
{
    std::shared_ptr<rtc::WebSocket> previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& slot = m_sockets[name];
        previous = std::exchange(slot, std::move(socket));
    }
    // The socket that lost the name is released outside the lock.
}

bool RelaySocketRegistry::remove(const std::string& name, const rtc::WebSocket* socket)
{
    std::shared_ptr<rtc::WebSocket> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_sockets.find(name);
        if (it == m_sockets.end() || it->second.get() != socket)
            return false;
        removed = std::move(it->second);
        m_sockets.erase(it);
    }
    return true;
}

std::size_t RelaySocketRegistry::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sockets.size();
}

RelaySocketRegistry relaySocketRegistry;
