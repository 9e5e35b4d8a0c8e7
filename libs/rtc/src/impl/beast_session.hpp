#pragma once
// A WebSocket stream driven on the io thread: one read loop, one write queue
// (Beast allows one write in flight per stream), close after pending writes.
// Included only by the two Beast source files.

#include <utility>  // Boost 1.74 asio uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "impl/websocket_core.hpp"

namespace rtc::impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The one io thread of all WebSockets and servers (websocket_client.cpp).
asio::io_context& ioContext();

constexpr std::size_t kDefaultMaxMessageSize = 256 * 1024;
// A client pings an idle server every 10 s and gives up after two pings
// without an answer.
constexpr std::chrono::milliseconds kDefaultPingInterval{10000};
constexpr int kDefaultMaxOutstandingPings = 2;

template <class Stream>
class BeastSession final : public WsTransport, public std::enable_shared_from_this<BeastSession<Stream>> {
public:
    template <class... StreamArgs>
    BeastSession(std::weak_ptr<WebSocketCore> core, std::shared_ptr<asio::ssl::context> tls, StreamArgs&&... args)
        : m_core(std::move(core)), m_tls(std::move(tls)), ws(std::forward<StreamArgs>(args)...)
    {
    }

    void send(bool binary, std::string data) override
    {
        asio::post(ws.get_executor(), [self = this->shared_from_this(), binary, data = std::move(data)]() mutable {
            if (self->m_finished || self->m_closing) {
                self->handedOn(data.size());
                return;
            }
            self->m_queue.emplace_back(binary, std::move(data));
            if (self->m_queue.size() == 1)
                self->writeNext();
        });
    }

    void close() override
    {
        asio::post(ws.get_executor(), [self = this->shared_from_this()] { self->startClose(); });
    }

    // After the handshake: tell the core, then read until the end.
    void opened(std::function<void()> first = nullptr)
    {
        if (auto core = m_core.lock())
            core->networkOpened(std::move(first));
        readNext();
    }

    // Ends the session before or after opening (io thread).
    void fail(const std::string& error)
    {
        if (m_finished)
            return;
        m_finished = true;
        if (auto core = m_core.lock()) {
            if (!error.empty())
                core->networkError(error);
            core->networkClosed();
        }
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    bool closeRequested() const { return m_closing; }

    std::weak_ptr<WebSocketCore> m_core;
    std::shared_ptr<asio::ssl::context> m_tls;  // outlives the stream that uses it
    Stream ws;
    beast::flat_buffer buffer;

private:
    void readNext()
    {
        ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                const bool normal = ec == websocket::error::closed || self->m_closing;
                self->fail(normal ? std::string() : ec.message());
                return;
            }
            std::string data = beast::buffers_to_string(self->buffer.data());
            self->buffer.consume(self->buffer.size());
            if (auto core = self->m_core.lock())
                core->networkMessage(!self->ws.got_text(), std::move(data));
            self->readNext();
        });
    }

    void writeNext()
    {
        ws.binary(m_queue.front().first);
        ws.async_write(asio::buffer(m_queue.front().second),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                           self->handedOn(self->m_queue.front().second.size());
                           self->m_queue.pop_front();
                           if (ec) {
                               for (const auto& unsent : self->m_queue)
                                   self->handedOn(unsent.second.size());
                               self->m_queue.clear();
                               return;  // the read loop reports the end
                           }
                           if (!self->m_queue.empty())
                               self->writeNext();
                           else if (self->m_closing)
                               self->closeNow();
                       });
    }

    void startClose()
    {
        if (m_closing || m_finished)
            return;
        m_closing = true;
        if (!ws.is_open()) {
            fail({});
            return;
        }
        if (m_queue.empty())
            closeNow();
    }

    void closeNow()
    {
        ws.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {
            // The read loop sees the end and finishes; make sure it does.
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    void handedOn(std::size_t size)
    {
        if (auto core = m_core.lock())
            core->handedOn(size);
    }

    std::deque<std::pair<bool, std::string>> m_queue;
    bool m_closing = false;
    bool m_finished = false;
};

}  // namespace rtc::impl
