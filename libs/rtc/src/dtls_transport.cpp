/*
 * Runs DTLS through OpenSSL entirely in memory. Incoming datagrams are written into a memory BIO,
 * and outgoing records are captured by a custom BIO into an outbox as whole datagrams, which ICE
 * sends once the mutex is released. All transports share one process-wide certificate and SSL_CTX.
 * The expected order is setServer, start, iceConnected, then driveHandshake after each feed, and
 * readApplicationData, send and exportSrtpKeys once the handshake is done, with close last; a 50
 * ms timer retransmits lost handshake flights in between.
 */
#include "impl/dtls_transport.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "impl/certificate.hpp"
#include "impl/glib_loop.hpp"
#include "impl/ice_transport.hpp"
#include "impl/log.hpp"

namespace rtc::impl {
namespace {

// ---- DTLS identity: one ECDSA P-256 certificate for the process ----------

struct DtlsIdentity {
    // Shared by every SSL that start creates, carrying the certificate, key, verify, cipher and
    // SRTP settings.
    SSL_CTX* context = nullptr;
    // SHA-256 fingerprint of the certificate, returned by localFingerprint for the SDP.
    std::string fingerprint;
};

// Never destroyed: the network thread may still be gathering or handshaking
// while the process exits and runs the destructors of other statics.
const DtlsIdentity& dtlsIdentity()
{
    static const DtlsIdentity& identity = *[] {
        auto* made = new DtlsIdentity;
        DtlsIdentity& id = *made;
        const auto certificate = makeSelfSignedCertificate("rtc");
        id.fingerprint = sha256Fingerprint(certificate.x509.get());

        SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
        SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx, certificate.x509.get());
        SSL_CTX_use_PrivateKey(ctx, certificate.key.get());
        // Any certificate: it is checked against the SDP fingerprint afterwards.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
        SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256");
        // Both SRTP profiles are offered. exportSrtpKeys checks which one the peer chose.
        SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
        SSL_CTX_set_read_ahead(ctx, 1);
        id.context = ctx;
        return made;
    }();
    return identity;
}

// ---- A write BIO that keeps each DTLS datagram whole -------------------

BIO_METHOD* datagramOutMethod();

}  // namespace

// Each write call becomes one outbox entry, so a record written in one call is never merged with
// another or split. The data pointer is the m_outbox that start attached.
int dtlsWrite(BIO* bio, const char* data, int size)
{
    auto* outbox = static_cast<std::vector<binary>*>(BIO_get_data(bio));
    if (size <= 0)
        return 0;
    const auto* begin = reinterpret_cast<const byte*>(data);
    outbox->emplace_back(begin, begin + size);
    return size;
}

namespace {

BIO_METHOD* datagramOutMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "rtc datagram out");
        BIO_meth_set_write(m, dtlsWrite);
        // Flush and set-connected report success, and the MTU query answers 1200, matching
        // SSL_set_mtu in start. Every other control returns 0.
        BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
            switch (cmd) {
            case BIO_CTRL_FLUSH:
            case BIO_CTRL_DGRAM_SET_CONNECTED:
                return 1;
            case BIO_CTRL_DGRAM_QUERY_MTU:
                return 1200;
            default:
                return 0;
            }
        });
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        // Nothing is freed here: the outbox belongs to the transport.
        BIO_meth_set_destroy(m, [](BIO*) { return 1; });
        return m;
    }();
    return method;
}

}  // namespace

const std::string& localFingerprint()
{
    return dtlsIdentity().fingerprint;
}

DtlsTransport::DtlsTransport(std::shared_ptr<IceTransport> ice) : m_ice(std::move(ice)) {}

DtlsTransport::~DtlsTransport()
{
    // close() ran on the loop thread before the last reference went.
    if (m_timer) {
        g_source_destroy(m_timer);
        g_source_unref(m_timer);
    }
}

void DtlsTransport::setServer(bool server)
{
    std::lock_guard lock(m_mutex);
    m_server = server;
}

bool DtlsTransport::isServer()
{
    std::lock_guard lock(m_mutex);
    return m_server;
}

// The caller must hold m_mutex. The swap empties the outbox, so each datagram is sent once.
std::vector<binary> DtlsTransport::takeOutbox()
{
    std::vector<binary> out;
    out.swap(m_outbox);
    return out;
}

void DtlsTransport::start(std::function<void()> timedOut)
{
    {
        std::lock_guard lock(m_mutex);
        // A second start returns here without creating another timer.
        if (m_ssl)
            return;
        m_ssl = SSL_new(dtlsIdentity().context);
        m_rbio = BIO_new(BIO_s_mem());
        // An empty read BIO then reports retry rather than end of file, so SSL_read and the
        // handshake wait for more input.
        BIO_set_mem_eof_return(m_rbio, -1);
        BIO* wbio = BIO_new(datagramOutMethod());
        BIO_set_data(wbio, &m_outbox);
        // m_ssl takes ownership of both BIOs, so the SSL_free in close frees them too.
        SSL_set_bio(m_ssl, m_rbio, wbio);
        SSL_set_options(m_ssl, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(m_ssl, 1200);
        // The role is fixed here, so setServer must be called before start.
        if (m_server)
            SSL_set_accept_state(m_ssl);
        else
            SSL_set_connect_state(m_ssl);
    }
    // Retransmissions of lost handshake flights.
    std::weak_ptr<DtlsTransport> weak = weak_from_this();
    // Each 50 ms tick lets OpenSSL retransmit a lost flight. A client waits, still ticking, until
    // ICE connects. The timer stops once the handshake is done, the SSL is freed or the transport
    // is destroyed. On timeout, pending output is sent, the transport is marked done and timedOut
    // is called.
    m_timer = startTimer(50, [weak, timedOut = std::move(timedOut)] {
        auto self = weak.lock();
        if (!self)
            return false;
        std::vector<binary> out;
        {
            std::lock_guard lock(self->m_mutex);
            if (!self->m_ssl || self->m_done)
                return false;
            if (!self->m_iceConnected && !self->m_server)
                return true;
            if (DTLSv1_handle_timeout(self->m_ssl) < 0) {
                log(LogLevel::Error, "DTLS handshake timed out");
                out = self->takeOutbox();
                self->m_done = true;
                self->m_ice->send(out);
                timedOut();
                return false;
            }
            out = self->takeOutbox();
        }
        self->m_ice->send(out);
        return true;
    });
}

// Returns true only on the first call for a client, telling the caller to start the handshake. A
// server never gets true.
bool DtlsTransport::iceConnected()
{
    std::lock_guard lock(m_mutex);
    const bool kick = !m_iceConnected && !m_server;
    m_iceConnected = true;
    return kick;
}

// Returns Pending when not started or already finished, so Done and Failed are each reported once.
// WANT_READ and WANT_WRITE leave the handshake Pending; any other error makes it Failed.
DtlsTransport::Handshake DtlsTransport::driveHandshake()
{
    bool done = false;
    bool failed = false;
    std::vector<binary> out;
    {
        std::lock_guard lock(m_mutex);
        if (!m_ssl || m_done)
            return Handshake::Pending;
        const int r = SSL_do_handshake(m_ssl);
        if (r == 1) {
            done = true;
            m_done = true;
        } else {
            const int error = SSL_get_error(m_ssl, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                char text[256];
                ERR_error_string_n(ERR_get_error(), text, sizeof text);
                log(LogLevel::Error, "DTLS handshake failed: %s", text);
                failed = true;
                m_done = true;
            }
        }
        out = takeOutbox();
    }
    m_ice->send(out);
    return failed ? Handshake::Failed : done ? Handshake::Done : Handshake::Pending;
}

// Only buffers the datagram. The result tells the caller whether to drive the handshake or read
// application data, and before start the input is Dropped.
DtlsTransport::Input DtlsTransport::feed(const char* data, std::size_t size)
{
    std::lock_guard lock(m_mutex);
    if (!m_ssl)
        return Input::Dropped;
    BIO_write(m_rbio, data, static_cast<int>(size));
    return m_done ? Input::ApplicationData : Input::Handshake;
}

// Reads every available record, up to 64 KiB each, until SSL_read stops returning data.
// ZERO_RETURN means the peer sent close_notify. Any output produced, such as alerts, is sent
// afterwards. Returns nullopt only when not started.
std::optional<DtlsTransport::Plaintext> DtlsTransport::readApplicationData()
{
    Plaintext plain;
    std::vector<binary> out;
    {
        std::lock_guard lock(m_mutex);
        if (!m_ssl)
            return std::nullopt;
        unsigned char buffer[65536];
        for (;;) {
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n > 0) {
                plain.records.emplace_back(reinterpret_cast<byte*>(buffer), reinterpret_cast<byte*>(buffer) + n);
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            if (error == SSL_ERROR_ZERO_RETURN)
                plain.remoteClosed = true;
            break;
        }
        out = takeOutbox();
    }
    m_ice->send(out);
    return plain;
}

void DtlsTransport::send(const void* data, std::size_t size)
{
    std::vector<binary> out;
    {
        std::lock_guard lock(m_mutex);
        // Data is dropped silently before the handshake finishes and after close.
        if (!m_ssl || !m_done)
            return;
        SSL_write(m_ssl, data, static_cast<int>(size));
        out = takeOutbox();
    }
    m_ice->send(out);
}

// Returns an empty string when the peer presented no certificate.
std::string DtlsTransport::peerFingerprint()
{
    std::string fingerprint;
    std::lock_guard lock(m_mutex);
    X509* peer = SSL_get1_peer_certificate(m_ssl);
    if (peer) {
        fingerprint = sha256Fingerprint(peer);
        X509_free(peer);
    }
    return fingerprint;
}

std::optional<DtlsTransport::SrtpKeys> DtlsTransport::exportSrtpKeys()
{
    SrtpKeys keys;
    std::lock_guard lock(m_mutex);
    SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(m_ssl);
    if (!profile) {
        log(LogLevel::Error, "No SRTP profile negotiated");
        return std::nullopt;
    }
    if (profile->id == SRTP_AEAD_AES_128_GCM) {
        keys.saltLength = 12;
        keys.aeadAes128Gcm = true;
    }
    // The material holds two key-plus-salt sets. A 16-byte key with the 12-byte GCM salt would
    // give 2 * (16 + 12) = 56 bytes.
    keys.material.resize(2 * (keys.keyLength + keys.saltLength));
    // sizeof label - 1 leaves out the terminating NUL.
    static const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(m_ssl, keys.material.data(), keys.material.size(), label, sizeof label - 1, nullptr,
                                   0, 0) != 1) {
        log(LogLevel::Error, "SRTP key export failed");
        return std::nullopt;
    }
    return keys;
}

// close_notify is sent only after a finished handshake. Setting m_done stops the timer's ticks and
// makes send and driveHandshake no-ops. m_rbio is cleared because SSL_free released it, and the
// timer is nulled so the destructor does not destroy it again.
void DtlsTransport::close()
{
    std::vector<binary> out;
    {
        std::lock_guard lock(m_mutex);
        if (m_ssl) {
            if (m_done)
                SSL_shutdown(m_ssl);  // close_notify to the peer
            out = takeOutbox();
            SSL_free(m_ssl);
            m_ssl = nullptr;
            m_rbio = nullptr;
        }
        m_done = true;
    }
    m_ice->send(out);
    if (m_timer) {
        g_source_destroy(m_timer);
        g_source_unref(m_timer);
        m_timer = nullptr;
    }
}

}  // namespace rtc::impl
