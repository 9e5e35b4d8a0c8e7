/*
 * Backs the public WebSocket with a shared core that holds its state, transport, path and peer
 * address. It also holds the user callbacks, which run in order on a serial queue. The network*
 * entries move the state and post callbacks there, and send and close reach the transport under
 * m_mutex, only ever through a copied pointer. The public WebSocket forwards to the core, and
 * destroying it releases the core. Callbacks queued after that are dropped, and the core lives on
 * only as long as its queued tasks hold it.
 */
#include "rtc/websocket.hpp"

#include <stdexcept>

#include "impl/message_split.hpp"
#include "impl/log.hpp"
#include "impl/websocket_core.hpp"

namespace rtc {
namespace impl {

WebSocketCore::WebSocketCore(WebSocketConfiguration config)
    : m_config(std::move(config)), m_queue(SerialQueue::create())
{
}

// The transport is moved out under the lock and closed after it, so close never runs while m_mutex
// is held.
WebSocketCore::~WebSocketCore()
{
    std::shared_ptr<WsTransport> transport;
    {
        std::lock_guard lock(m_mutex);
        transport = std::move(m_transport);
    }
    if (transport)
        transport->close();
}

// A close() made before the transport existed is kept in m_closeRequested and carried out here, so
// closing while connecting is not lost.
void WebSocketCore::attach(std::shared_ptr<WsTransport> transport)
{
    bool closeNow = false;
    {
        std::lock_guard lock(m_mutex);
        m_transport = transport;
        closeNow = m_closeRequested;
    }
    if (closeNow)
        transport->close();
}

void WebSocketCore::setEndpoint(std::string path, std::string remoteAddress)
{
    std::lock_guard lock(m_mutex);
    m_path = std::move(path);
    m_remoteAddress = std::move(remoteAddress);
}

void WebSocketCore::networkOpened(std::function<void()> first)
{
    auto expected = WebSocket::State::Connecting;
    // Opens only from Connecting: a repeat, or an open after closing, changes nothing.
    if (!m_state.compare_exchange_strong(expected, WebSocket::State::Open))
        return;
    log(LogLevel::Debug, "WebSocket open");
    // `first` is posted ahead of the open callback; the server uses it to hand the socket to the
    // user before its open event.
    if (first)
        post(std::move(first));
    post([self = shared_from_this()] { self->openCallback(); });
}

void WebSocketCore::networkMessage(bool binary, std::string data)
{
    // Both kinds arrive as std::string; binary payloads are copied into bytes only when the task
    // runs.
    post([self = shared_from_this(), binary, data = std::move(data)]() mutable {
        if (binary) {
            const auto* begin = reinterpret_cast<const byte*>(data.data());
            self->messageCallback(message_variant(rtc::binary(begin, begin + data.size())));
        } else {
            self->messageCallback(message_variant(std::move(data)));
        }
    });
}

void WebSocketCore::networkError(const std::string& text)
{
    log(LogLevel::Warning, "WebSocket error: %s", text.c_str());
    post([self = shared_from_this(), text] { self->errorCallback(text); });
}

void WebSocketCore::networkClosed()
{
    // exchange makes a second close report a no-op, whatever state came before.
    if (m_state.exchange(WebSocket::State::Closed) == WebSocket::State::Closed)
        return;
    log(LogLevel::Debug, "WebSocket closed");
    {
        std::lock_guard lock(m_mutex);
        m_transport.reset();
    }
    post([self = shared_from_this()] {
        self->closedCallback();
        // Callbacks are cleared after the last event so whatever they capture is freed.
        self->resetCallbacks();
    });
}

void WebSocketCore::handedOn(std::size_t size)
{
    // Only when remove returns true is the low callback posted, on the same queue as the others.
    if (buffered.remove(size))
        post([self = shared_from_this()] { self->buffered.lowCallback(); });
}

void WebSocketCore::post(std::function<void()> task)
{
    m_queue->post([self = shared_from_this(), task = std::move(task)] {
        // m_released is read when the task runs, not when it is posted, so tasks already queued at
        // release() are skipped.
        if (!self->m_released)
            task();
    });
}

void WebSocketCore::release()
{
    m_released = true;
    close();
    // The callbacks may own what owns this socket: let them go on the queue.
    m_queue->post([self = shared_from_this()] { self->resetCallbacks(); });
}

bool WebSocketCore::markUsed()
{
    // Only the first call succeeds; it moves the state to Connecting.
    if (m_used.exchange(true))
        return false;
    m_state = WebSocket::State::Connecting;
    return true;
}

void WebSocketCore::close()
{
    std::shared_ptr<WsTransport> transport;
    {
        std::lock_guard lock(m_mutex);
        m_closeRequested = true;
        transport = m_transport;
    }
    auto expected = WebSocket::State::Open;
    // Only Open becomes Closing; a socket still Connecting stays so until networkClosed.
    m_state.compare_exchange_strong(expected, WebSocket::State::Closing);
    if (transport)
        transport->close();
}

bool WebSocketCore::send(bool binary, std::string data)
{
    if (m_state.load() != WebSocket::State::Open)
        return false;
    std::shared_ptr<WsTransport> transport;
    {
        std::lock_guard lock(m_mutex);
        transport = m_transport;
    }
    if (!transport)
        return false;
    // The size counts as buffered before the transport takes it; handedOn takes it back off.
    buffered.add(data.size());
    transport->send(binary, std::move(data));
    return true;
}

std::optional<std::string> WebSocketCore::path() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

std::optional<std::string> WebSocketCore::remoteAddress() const
{
    std::lock_guard lock(m_mutex);
    return m_remoteAddress;
}

}  // namespace impl

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

WebSocket::WebSocket(WebSocketConfiguration config)
    : m_core(std::make_shared<impl::WebSocketCore>(std::move(config)))
{
}

WebSocket::WebSocket(std::shared_ptr<impl::WebSocketCore> core) : m_core(std::move(core)) {}

WebSocket::~WebSocket()
{
    // release rather than close alone: tasks on the queue may keep the core alive after this
    // wrapper is gone.
    m_core->release();
}

void WebSocket::open(const std::string& url)
{
    // Every check that can throw runs before markUsed, so a failed open leaves the socket free to
    // be opened again.
    const auto target = impl::parseWebSocketUrl(url);
    if (m_core->config().proxyServer)
        throw std::invalid_argument("WebSocket proxies are not supported");
    if (const auto& pinned = m_core->config().pinnedCertificatePem)
        impl::certificateDer(*pinned);  // throws before the socket counts as used
    if (!m_core->markUsed())
        throw std::logic_error("WebSocket was already opened");
    impl::startClient(m_core, target);
}

void WebSocket::close()
{
    m_core->close();
}

bool WebSocket::send(message_variant data)
{
    if (auto* text = std::get_if<string>(&data))
        return m_core->send(false, std::move(*text));
    // The core takes a std::string, so binary data is copied into one.
    const auto& bytes = std::get<binary>(data);
    return m_core->send(true, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool WebSocket::send(const byte* data, std::size_t size)
{
    return m_core->send(true, std::string(reinterpret_cast<const char*>(data), size));
}

bool WebSocket::isOpen() const
{
    return m_core->state() == State::Open;
}

bool WebSocket::isClosed() const
{
    return m_core->state() == State::Closed;
}

WebSocket::State WebSocket::readyState() const
{
    return m_core->state();
}

std::optional<std::string> WebSocket::remoteAddress() const
{
    return m_core->remoteAddress();
}

std::optional<std::string> WebSocket::path() const
{
    return m_core->path();
}

std::size_t WebSocket::bufferedAmount() const
{
    return m_core->buffered.amount();
}

void WebSocket::setBufferedAmountLowThreshold(std::size_t amount)
{
    m_core->buffered.setThreshold(amount);
}

void WebSocket::onBufferedAmountLow(std::function<void()> callback)
{
    m_core->buffered.lowCallback = std::move(callback);
}

void WebSocket::onOpen(std::function<void()> callback)
{
    m_core->openCallback = std::move(callback);
}

void WebSocket::onClosed(std::function<void()> callback)
{
    m_core->closedCallback = std::move(callback);
}

void WebSocket::onError(std::function<void(std::string)> callback)
{
    m_core->errorCallback = std::move(callback);
}

void WebSocket::onMessage(std::function<void(message_variant)> callback)
{
    m_core->messageCallback = std::move(callback);
}

void WebSocket::onMessage(std::function<void(binary)> binaryCallback, std::function<void(string)> stringCallback)
{
    // splitMessages merges the two callbacks into one taking message_variant.
    m_core->messageCallback = impl::splitMessages(std::move(binaryCallback), std::move(stringCallback));
}

}  // namespace rtc
