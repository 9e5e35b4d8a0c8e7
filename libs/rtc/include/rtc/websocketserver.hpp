#pragma once
// WebSocket server, plain or over TLS. Without certificate files, TLS uses a
// self-signed ECDSA P-256 certificate made at start. The constructor throws
// std::runtime_error when it cannot listen. A client that sends data after its
// upgrade request and before the server's answer is closed unopened.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/websocket.hpp"

namespace rtc {

namespace impl {
class WebSocketServerCore;
}

struct WebSocketServerConfiguration {
    std::uint16_t port = 8080;  // 0 picks a free port, see port()
    bool enableTls = false;
    std::optional<std::string> certificatePemFile;
    std::optional<std::string> keyPemFile;
    std::optional<std::string> keyPemPass;
    std::optional<std::string> bindAddress;  // all IPv4 addresses when empty
    // Time a new connection has for its TLS handshake and upgrade request;
    // one that has not finished them by then is closed and never reaches
    // onClient. 30 s when empty.
    std::optional<std::chrono::milliseconds> connectionTimeout;
    std::optional<std::size_t> maxMessageSize;
};

// Stop or destroy a server while the layer's io thread still runs, never from
// a static that outlives it at exit: stopping posts to that thread's context.
class WebSocketServer final {
public:
    WebSocketServer();
    explicit WebSocketServer(WebSocketServerConfiguration config);
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    void stop();
    std::uint16_t port() const;

    // Called once per accepted socket, before its open event; the socket is
    // already open when the call starts.
    void onClient(std::function<void(std::shared_ptr<WebSocket>)> callback);

private:
    std::shared_ptr<impl::WebSocketServerCore> m_core;
};

}  // namespace rtc
