#pragma once
// The part of a WebSocket that does not depend on Boost.Beast: state, the
// user's callbacks and their queue. The Beast sessions (client and server
// files) drive it through the network* calls and get data through the
// WsTransport they attach.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "impl/channel_events.hpp"
#include "impl/dispatch.hpp"
#include "impl/websocket_url.hpp"
#include "rtc/websocket.hpp"

namespace rtc::impl {

class WsTransport {
public:
    virtual ~WsTransport() = default;
    // Both may be called from any thread; they hand over to the io thread.
    virtual void send(bool binary, std::string data) = 0;
    virtual void close() = 0;
};

class WebSocketCore : public std::enable_shared_from_this<WebSocketCore>, public ChannelEvents {
public:
    explicit WebSocketCore(WebSocketConfiguration config);
    ~WebSocketCore();

    const WebSocketConfiguration& config() const { return m_config; }

    // Network side (io thread).
    void attach(std::shared_ptr<WsTransport> transport);
    void setEndpoint(std::string path, std::string remoteAddress);
    // `first`, if given, is queued after the state is Open and before the open event.
    void networkOpened(std::function<void()> first = nullptr);
    void networkMessage(bool binary, std::string data);
    void networkError(const std::string& text);
    void networkClosed();
    // `size` bytes of an accepted message went to the kernel (or were dropped).
    void handedOn(std::size_t size);
    // Runs `task` on this socket's callback queue, in order with its events.
    void post(std::function<void()> task);

    // User side (any thread).
    bool markUsed();
    void close();
    // The user's object is gone: events not yet delivered are dropped.
    void release();
    bool send(bool binary, std::string data);
    WebSocket::State state() const { return m_state.load(); }
    std::optional<std::string> path() const;
    std::optional<std::string> remoteAddress() const;

private:
    const WebSocketConfiguration m_config;
    std::shared_ptr<SerialQueue> m_queue;
    std::atomic<WebSocket::State> m_state{WebSocket::State::Closed};
    std::atomic<bool> m_used{false};
    std::atomic<bool> m_released{false};
    mutable std::mutex m_mutex;
    std::shared_ptr<WsTransport> m_transport;
    std::optional<std::string> m_path;
    std::optional<std::string> m_remoteAddress;
    bool m_closeRequested = false;
};

// The DER form of the first certificate in `pem`; throws std::invalid_argument
// when there is none (websocket_client.cpp).
std::string certificateDer(const std::string& pem);

// Starts connecting on the io thread (websocket_client.cpp).
void startClient(const std::shared_ptr<WebSocketCore>& core, const ClientTarget& target);

}  // namespace rtc::impl
