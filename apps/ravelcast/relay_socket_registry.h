#pragma once
// The local relay's open sockets by name. The registry holds the strong
// reference to each registered socket; a socket's own handlers hold weak ones.
// A closing socket removes its name only while it is the one registered
// there, so a socket that took the name over stays reachable.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rtc {
class WebSocket;
}

class RelaySocketRegistry final {
public:
    RelaySocketRegistry() = default;
    ~RelaySocketRegistry();
    RelaySocketRegistry(const RelaySocketRegistry&) = delete;
    RelaySocketRegistry& operator=(const RelaySocketRegistry&) = delete;

    // The socket registered under `name`, or an empty pointer.
    std::shared_ptr<rtc::WebSocket> get(const std::string& name) const;
    // Registers `socket` under `name`, replacing any socket registered there.
    void set(const std::string& name, std::shared_ptr<rtc::WebSocket> socket);
    // Removes the entry of `name` only while it holds `socket`; true when it did.
    bool remove(const std::string& name, const rtc::WebSocket* socket);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<rtc::WebSocket>> m_sockets;
};
