#pragma once
// WebSocket client (ws:// and wss://), also the type of the sockets that a
// WebSocketServer accepts. A socket is used once: open, exchange, close.
// Callbacks run on the layer's callback threads, in order, never inside the
// call that caused them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/common.hpp"

namespace rtc {

namespace impl {
class WebSocketCore;
}

struct WebSocketConfiguration {
    bool disableTlsVerification = false;  // accept any server certificate and host name
    std::optional<std::string> proxyServer;  // not supported: open() fails when set
    std::vector<std::string> protocols;
    std::optional<std::chrono::milliseconds> connectionTimeout;
    // Client: a ping after each interval without data from the server (10 s
    // when unset, zero for none); the socket closes when nothing came for
    // maxOutstandingPings intervals (2 when unset).
    std::optional<std::chrono::milliseconds> pingInterval;
    std::optional<int> maxOutstandingPings;
    std::optional<std::string> caCertificatePemFile;  // trusted instead of the system's store
    std::optional<std::string> certificatePemFile;
    std::optional<std::string> keyPemFile;
    std::optional<std::string> keyPemPass;
    std::optional<std::size_t> maxMessageSize;
    // wss: accept exactly this server certificate (PEM; its DER is compared),
    // whatever its host name or issuer, and refuse any other. open() throws
    // std::invalid_argument when it holds no certificate.
    std::optional<std::string> pinnedCertificatePem;
};

class WebSocket final {
public:
    enum class State : int { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

    WebSocket();
    explicit WebSocket(WebSocketConfiguration config);
    explicit WebSocket(std::shared_ptr<impl::WebSocketCore> core);  // accepted by a server
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // url: ws[s]://host[:port][/target]; the target goes out exactly as
    // written (no decoding, a second "?" included). Throws std::invalid_argument
    // for a malformed url and std::logic_error when the socket was used before.
    void open(const std::string& url);
    void close();

    // False when the socket is not open; the message is then dropped.
    bool send(message_variant data);
    bool send(const byte* data, std::size_t size);

    bool isOpen() const;
    bool isClosed() const;
    State readyState() const;

    // Bytes accepted by send() and not yet handed to the kernel. The callback
    // runs on the callback threads each time the amount falls to or below the
    // threshold (0 unless set) after being above it.
    std::size_t bufferedAmount() const;
    void setBufferedAmountLowThreshold(std::size_t amount);
    void onBufferedAmountLow(std::function<void()> callback);

    std::optional<std::string> remoteAddress() const;  // "address:port"
    std::optional<std::string> path() const;           // raw request target

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string error)> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback, std::function<void(string data)> stringCallback);

private:
    std::shared_ptr<impl::WebSocketCore> m_core;
};

}  // namespace rtc
