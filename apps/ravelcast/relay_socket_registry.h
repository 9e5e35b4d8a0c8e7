#pragma once
// The local relay's open sockets by name. The registry holds the strong
// reference to each registered socket; a socket's own handlers hold weak ones.
// A name is held by the socket that registered under it last; the sockets it
// took the name from stay open and are kept behind it, so that when it
// closes the most recent of them still open holds the name again (the
// device's own signalling client registers only once, at its opening).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rtc {
class WebSocket;
}

class RelaySocketRegistry final {
public:
    RelaySocketRegistry() = default;
    ~RelaySocketRegistry();
    RelaySocketRegistry(const RelaySocketRegistry&) = delete;
    RelaySocketRegistry& operator=(const RelaySocketRegistry&) = delete;

    // The most recent socket under `name` that is still open (the most
    // recent one when none is), or an empty pointer.
    std::shared_ptr<rtc::WebSocket> get(const std::string& name) const;
    // Registers `socket` under `name`, in front of any socket registered there.
    void set(const std::string& name, std::shared_ptr<rtc::WebSocket> socket);
    // Removes `socket` from under `name`; true when it was there. A socket
    // registered earlier under the name holds it again.
    bool remove(const std::string& name, const rtc::WebSocket* socket);
    // The number of names held.
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    // Per name, the oldest first.
    std::unordered_map<std::string, std::vector<std::shared_ptr<rtc::WebSocket>>> m_sockets;
};
