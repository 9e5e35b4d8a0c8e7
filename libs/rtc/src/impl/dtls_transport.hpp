#pragma once
// The DTLS transport of a peer connection, carried by its ICE transport: the
// process's certificate, the handshake and its retransmissions, the peer's
// fingerprint, the SRTP keying material, and the application data SCTP sends
// and receives through it.
//
// Threads: the handshake, input and close() run on the GLib loop thread; the
// OpenSSL state is guarded by one mutex, never held while calling out except
// to send datagrams (the ICE agent lock comes after it).

#include <glib.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/common.hpp"

namespace rtc::impl {

class IceTransport;

// The SHA-256 fingerprint of this process's DTLS certificate (one for all
// connections).
const std::string& localFingerprint();

class DtlsTransport final : public std::enable_shared_from_this<DtlsTransport> {
public:
    explicit DtlsTransport(std::shared_ptr<IceTransport> ice);
    ~DtlsTransport();

    // Before start: the answer picked our role.
    void setServer(bool server);
    bool isServer();

    // Loop thread: a session in our role; `timedOut` is called (DTLS mutex
    // held) when the handshake gives up.
    void start(std::function<void()> timedOut);
    // ICE is connected: true when this side (the client) starts the handshake now.
    bool iceConnected();

    enum class Handshake { Pending, Done, Failed };
    Handshake driveHandshake();

    enum class Input { Dropped, Handshake, ApplicationData };
    // A DTLS datagram from the peer: Handshake while it is not done.
    Input feed(const char* data, std::size_t size);
    struct Plaintext {
        std::vector<binary> records;
        bool remoteClosed = false;  // close_notify from the peer
    };
    // What the peer's fed datagrams decrypt to; nullopt without a session.
    std::optional<Plaintext> readApplicationData();
    void send(const void* data, std::size_t size);

    std::string peerFingerprint();
    struct SrtpKeys {
        bool aeadAes128Gcm = false;  // else AES128_CM_SHA1_80
        std::vector<unsigned char> material;
        std::size_t keyLength = 16, saltLength = 14;
    };
    // RFC 5764 keying material for the negotiated SRTP profile.
    std::optional<SrtpKeys> exportSrtpKeys();

    // Loop thread: close_notify to the peer, and the session freed.
    void close();

private:
    std::vector<binary> takeOutbox();

    std::shared_ptr<IceTransport> m_ice;
    std::mutex m_mutex;
    SSL* m_ssl = nullptr;
    BIO* m_rbio = nullptr;
    std::vector<binary> m_outbox;  // datagrams written by DTLS, sent outside the lock
    bool m_server = true;
    bool m_done = false;
    bool m_iceConnected = false;
    GSource* m_timer = nullptr;  // loop thread
};

}  // namespace rtc::impl
