// Boost.Beast WebSocket client and the io thread shared by every WebSocket.
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <cstring>
#include <stdexcept>

#include <thread>

#include "impl/beast_session.hpp"
#include "impl/log.hpp"

namespace rtc::impl {
namespace {

// Kept by the callback pool, which ends it at exit: the loop stops before the
// pool does, and the context goes only after the pool's threads, which post
// into it (a send from a callback), have ended. A post into the stopped
// context is kept there unrun and freed with it.
class IoThread final : public CallbackSource {
public:
    // OpenSSL is set up first so that its clean-up at exit runs after this
    // thread has ended and released its per-thread state.
    IoThread()
        : m_openssl(OPENSSL_init_ssl(0, nullptr)), m_guard(asio::make_work_guard(m_context)), m_thread([this] {
              pthread_setname_np(pthread_self(), "rtc-websocket");  // for top -H and the benchmarks
              m_context.run();
              OPENSSL_thread_stop();  // this thread's OpenSSL state goes with it
          })
    {
    }
    ~IoThread() override { stopThread(); }
    void stopThread() override
    {
        if (!m_thread.joinable())
            return;
        m_guard.reset();
        m_context.stop();
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    asio::io_context& context() { return m_context; }

private:
    int m_openssl;
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

bool isIpAddress(const std::string& host)
{
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Accepts the one server certificate whose DER equals `pinned`: its issuer
// and names do not matter, any other certificate is refused.
void pinCertificate(asio::ssl::context& tls, std::string pinned)
{
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback([pinned = std::move(pinned)](bool, asio::ssl::verify_context& context) {
        X509_STORE_CTX* store = context.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) != 0)
            return true;  // the chain above the leaf is not looked at
        X509* leaf = X509_STORE_CTX_get_current_cert(store);
        unsigned char* der = nullptr;
        const int length = leaf ? i2d_X509(leaf, &der) : -1;
        const bool same = length > 0 && static_cast<std::size_t>(length) == pinned.size() &&
                          std::memcmp(der, pinned.data(), pinned.size()) == 0;
        OPENSSL_free(der);
        return same;
    });
}

std::shared_ptr<asio::ssl::context> clientTls(const WebSocketConfiguration& config, const std::string& host)
{
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (config.pinnedCertificatePem) {
        pinCertificate(*tls, certificateDer(*config.pinnedCertificatePem));
        return tls;
    }
    if (config.disableTlsVerification) {
        tls->set_verify_mode(asio::ssl::verify_none);
        return tls;
    }
    tls->set_verify_mode(asio::ssl::verify_peer);
    if (config.caCertificatePemFile)
        tls->load_verify_file(*config.caCertificatePemFile);
    else
        tls->set_default_verify_paths();
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls->native_handle());
    if (isIpAddress(host))
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    return tls;
}

template <class Session>
void configure(Session& session, const WebSocketConfiguration& config)
{
    session.ws.read_message_max(config.maxMessageSize.value_or(kDefaultMaxMessageSize));
    // A server can vanish without a word (a frozen process, a dropped NAT
    // mapping): without pings the socket would stay open forever. Beast pings
    // after half the idle time without data and closes after all of it.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    const auto interval = config.pingInterval.value_or(kDefaultPingInterval);
    if (interval.count() > 0) {
        timeouts.idle_timeout = interval * std::max(1, config.maxOutstandingPings.value_or(kDefaultMaxOutstandingPings));
        timeouts.keep_alive_pings = true;
    }
    session.ws.set_option(timeouts);
    if (!config.protocols.empty()) {
        std::string list;
        for (const auto& p : config.protocols)
            list += (list.empty() ? "" : ", ") + p;
        session.ws.set_option(websocket::stream_base::decorator([list](websocket::request_type& request) {
            request.set(beast::http::field::sec_websocket_protocol, list);
        }));
    }
}

template <class Session>
void handshake(const std::shared_ptr<Session>& session, const ClientTarget& target)
{
    beast::get_lowest_layer(session->ws).expires_never();
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    session->ws.async_handshake(host + ":" + target.port, target.target, [session](beast::error_code ec) {
        if (ec)
            return session->fail("WebSocket handshake failed: " + ec.message());
        if (session->closeRequested())
            return session->fail({});
        session->opened();
    });
}

template <class Session, class AfterConnect>
void connect(const std::shared_ptr<Session>& session, const ClientTarget& target,
             const WebSocketConfiguration& config, AfterConnect after)
{
    auto resolver = std::make_shared<tcp::resolver>(ioContext());
    resolver->async_resolve(
        target.host, target.port,
        [session, resolver, timeout = config.connectionTimeout, after](beast::error_code ec,
                                                                        tcp::resolver::results_type results) {
            if (ec)
                return session->fail("Resolving failed: " + ec.message());
            auto& lowest = beast::get_lowest_layer(session->ws);
            lowest.expires_after(timeout.value_or(std::chrono::seconds(30)));
            lowest.async_connect(results, [session, after](beast::error_code ec, const tcp::endpoint&) {
                if (ec)
                    return session->fail("Connection failed: " + ec.message());
                after();
            });
        });
}

}  // namespace

// The DER form of the first certificate in `pem`; throws when there is none.
std::string certificateDer(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    unsigned char* der = nullptr;
    const int length = certificate ? i2d_X509(certificate.get(), &der) : -1;
    if (length <= 0)
        throw std::invalid_argument("The pinned certificate is not a PEM certificate");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

asio::io_context& ioContext()
{
    // The io thread posts the sockets' events to the callback pool, and the
    // pool's callbacks post sends and closes to it: the pool ends the two.
    static IoThread& thread = static_cast<IoThread&>(keepBesideCallbackPool(std::make_unique<IoThread>()));
    return thread.context();
}

void startClient(const std::shared_ptr<WebSocketCore>& core, const ClientTarget& target)
{
    const auto& config = core->config();
    if (!target.secure) {
        auto session = std::make_shared<BeastSession<PlainStream>>(core, nullptr, ioContext());
        configure(*session, config);
        core->attach(session);
        connect(session, target, config, [session, target] { handshake(session, target); });
        return;
    }
    auto tls = clientTls(config, target.host);
    auto session = std::make_shared<BeastSession<TlsStream>>(core, tls, ioContext(), *tls);
    configure(*session, config);
    if (!isIpAddress(target.host))
        SSL_set_tlsext_host_name(session->ws.next_layer().native_handle(), target.host.c_str());
    core->attach(session);
    connect(session, target, config, [session, target] {
        session->ws.next_layer().async_handshake(asio::ssl::stream_base::client, [session, target](beast::error_code ec) {
            if (ec)
                return session->fail("TLS handshake failed: " + ec.message());
            handshake(session, target);
        });
    });
}

}  // namespace rtc::impl
