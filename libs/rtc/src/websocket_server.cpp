// Boost.Beast WebSocket server: accepts on the io thread, hands each socket to
// the user as an rtc::WebSocket with its raw request target and peer address.
#include "rtc/websocketserver.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/beast/http.hpp>

#include <stdexcept>

#include "impl/beast_session.hpp"
#include "impl/certificate.hpp"
#include "impl/log.hpp"

namespace rtc {
namespace impl {

namespace http = beast::http;

// Owns the listening acceptor on the shared io context. Each accepted socket runs through the
// optional TLS handshake, then the HTTP upgrade read, then the WebSocket accept, and is finally
// handed to clientCallback as an open WebSocket.
class WebSocketServerCore : public std::enable_shared_from_this<WebSocketServerCore> {
public:
    // Binding happens here, synchronously, so a port that is taken throws from the constructor;
    // accepting waits for start().
    explicit WebSocketServerCore(WebSocketServerConfiguration config)
        : m_config(std::move(config)), m_acceptor(ioContext())
    {
        // The TLS context is built before binding, so a bad certificate or key file throws before
        // any port is taken.
        if (m_config.enableTls)
            m_tls = serverTls();
        try {
            const auto address = asio::ip::make_address(m_config.bindAddress.value_or("0.0.0.0"));
            const tcp::endpoint endpoint(address, m_config.port);
            m_acceptor.open(endpoint.protocol());
            // Lets a restarted process bind a port whose old connections are still closing.
            m_acceptor.set_option(asio::socket_base::reuse_address(true));
            m_acceptor.bind(endpoint);
            m_acceptor.listen(asio::socket_base::max_listen_connections);
            // Read back from the socket, so a configured port of 0 reports the port the system
            // chose.
            m_port = m_acceptor.local_endpoint().port();
        } catch (const std::exception& e) {
            throw std::runtime_error("WebSocketServer cannot listen on port " + std::to_string(m_config.port) + ": " +
                                     e.what());
        }
    }

    void start()
    {
        // start is separate from the constructor because shared_from_this needs the object already
        // owned by a shared_ptr; the acceptor is then used only on the io thread.
        asio::post(ioContext(), [self = shared_from_this()] { self->acceptNext(); });
    }

    void stop()
    {
        asio::post(ioContext(), [self = shared_from_this()] {
            beast::error_code ignored;
            // Closing aborts the pending async_accept, which ends the accept loop.
            self->m_acceptor.close(ignored);
        });
        // Cleared at once on the caller's thread, so the user's function is released without
        // waiting for the io thread.
        clientCallback.reset();
    }

    std::uint16_t port() const { return m_port; }

    synchronized_callback<std::shared_ptr<WebSocket>> clientCallback;

private:
    std::shared_ptr<asio::ssl::context> serverTls()
    {
        auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        // Clients reconnect rarely: no session resumption state to keep.
        SSL_CTX_set_session_cache_mode(tls->native_handle(), SSL_SESS_CACHE_OFF);
        // SSL_OP_NO_TICKET stops TLS 1.2 tickets and num_tickets 0 the TLS 1.3 ones.
        SSL_CTX_set_options(tls->native_handle(), SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(tls->native_handle(), 0);
        // Both files are needed; with only one, the server falls back to a self-signed
        // certificate.
        if (m_config.certificatePemFile && m_config.keyPemFile) {
            if (m_config.keyPemPass)
                tls->set_password_callback(
                    [pass = *m_config.keyPemPass](std::size_t, asio::ssl::context::password_purpose) { return pass; });
            tls->use_certificate_chain_file(*m_config.certificatePemFile);
            tls->use_private_key_file(*m_config.keyPemFile, asio::ssl::context::pem);
            return tls;
        }
        // No files: a certificate of our own for this run.
        const auto certificate = makeSelfSignedCertificate("localhost");
        if (SSL_CTX_use_certificate(tls->native_handle(), certificate.x509.get()) != 1 ||
            SSL_CTX_use_PrivateKey(tls->native_handle(), certificate.key.get()) != 1)
            throw std::runtime_error("Cannot use the TLS certificate");
        return tls;
    }

    void acceptNext()
    {
        m_acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            // An aborted accept or a closed acceptor ends the loop; any other error drops that one
            // connection and keeps accepting.
            if (ec == asio::error::operation_aborted || !self->m_acceptor.is_open())
                return;
            if (!ec)
                self->welcome(std::move(socket));
            self->acceptNext();
        });
    }

    // The TLS handshake and the upgrade request together; a connection that
    // has not sent both by then is closed.
    std::chrono::milliseconds handshakeLimit() const
    {
        return m_config.connectionTimeout.value_or(std::chrono::seconds(30));
    }

    void welcome(tcp::socket socket)
    {
        beast::error_code ec;
        // The peer may be gone already; the address is then left empty instead of failing.
        const auto peer = socket.remote_endpoint(ec);
        std::string remote;
        if (!ec)
            remote = peer.address().is_v6() ? "[" + peer.address().to_string() + "]:" + std::to_string(peer.port())
                                             : peer.address().to_string() + ":" + std::to_string(peer.port());
        WebSocketConfiguration clientConfig;
        // Only the message size limit carries over; everything else keeps its client default.
        clientConfig.maxMessageSize = m_config.maxMessageSize;
        auto core = std::make_shared<WebSocketCore>(clientConfig);
        // Already used, so a WebSocket::open on this socket throws.
        core->markUsed();
        if (m_tls) {
            auto session = std::make_shared<BeastSession<TlsStream>>(core, m_tls, std::move(socket), *m_tls);
            core->attach(session);
            // The deadline covers the TLS handshake and the request read together; accept() lifts
            // it.
            beast::get_lowest_layer(session->ws).expires_after(handshakeLimit());
            session->ws.next_layer().async_handshake(
                asio::ssl::stream_base::server,
                [self = shared_from_this(), session, core, remote](beast::error_code ec) {
                    if (ec)
                        return session->fail("TLS handshake failed: " + ec.message());
                    self->readRequest(session, core, remote);
                });
        } else {
            auto session = std::make_shared<BeastSession<PlainStream>>(core, nullptr, std::move(socket));
            core->attach(session);
            beast::get_lowest_layer(session->ws).expires_after(handshakeLimit());
            readRequest(session, core, remote);
        }
    }

    template <class Session>
    // `core` is held here until the user gets the socket.
    void readRequest(const std::shared_ptr<Session>& session, const std::shared_ptr<WebSocketCore>& core,
                     const std::string& remote)
    {
        auto parser = std::make_shared<http::request_parser<http::empty_body>>();
        // An upgrade request whose header exceeds 16 KiB fails the read and the connection.
        parser->header_limit(16 * 1024);
        http::async_read(session->ws.next_layer(), session->buffer, *parser,
                         [self = shared_from_this(), session, core, parser, remote](beast::error_code ec,
                                                                                    std::size_t) {
                             if (ec)
                                 return session->fail("Reading the request failed: " + ec.message());
                             // Beast's suggested server timeouts replace the handshake deadline
                             // from here on.
                             auto request = parser->release();
                             if (!websocket::is_upgrade(request))
                                 return session->fail("Not a WebSocket upgrade request");
                             // A client waits for the answer before its first frame; bytes
                             // read past the request would be taken for part of a message.
                             if (session->buffer.size() != 0)
                                 return session->fail("Data before the WebSocket handshake finished");
                             self->accept(session, core, std::move(request), remote);
                         });
    }

    template <class Session>
    void accept(const std::shared_ptr<Session>& session, const std::shared_ptr<WebSocketCore>& core,
                http::request<http::empty_body> request, const std::string& remote)
    {
        beast::get_lowest_layer(session->ws).expires_never();
        session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        session->ws.read_message_max(m_config.maxMessageSize.value_or(kDefaultMaxMessageSize));
        // The raw request target, query included, becomes the socket's path.
        std::string path(request.target());
        session->ws.async_accept(request, [self = shared_from_this(), session, core, path,
                                           remote](beast::error_code ec) {
            if (ec)
                return session->fail("WebSocket accept failed: " + ec.message());
            core->setEndpoint(path, remote);
            // The user gets the socket, already open, before its open event.
            session->opened([weakServer = std::weak_ptr<WebSocketServerCore>(self), core] {
                auto socket = std::make_shared<WebSocket>(core);
                if (auto server = weakServer.lock())
                    server->clientCallback(socket);
            });
        });
    }

    const WebSocketServerConfiguration m_config;
    tcp::acceptor m_acceptor;
    std::shared_ptr<asio::ssl::context> m_tls;
    std::uint16_t m_port = 0;
};

}  // namespace impl

WebSocketServer::WebSocketServer() : WebSocketServer(WebSocketServerConfiguration{}) {}

WebSocketServer::WebSocketServer(WebSocketServerConfiguration config)
    : m_core(std::make_shared<impl::WebSocketServerCore>(std::move(config)))
{
    m_core->start();
}

WebSocketServer::~WebSocketServer()
{
    m_core->stop();
}

void WebSocketServer::stop()
{
    m_core->stop();
}

std::uint16_t WebSocketServer::port() const
{
    return m_core->port();
}

void WebSocketServer::onClient(std::function<void(std::shared_ptr<WebSocket>)> callback)
{
    m_core->clientCallback = std::move(callback);
}

}  // namespace rtc
