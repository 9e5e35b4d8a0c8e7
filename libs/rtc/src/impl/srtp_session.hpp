#pragma once
// The SRTP session of a peer connection, keyed by its DTLS handshake: outgoing
// RTP and RTCP protected, incoming RTCP unprotected, with the profile DTLS
// negotiated (AEAD_AES_128_GCM or AES128_CM_SHA1_80).
//
// Threads: any; one mutex guards both directions' libsrtp state.

#include <srtp2/srtp.h>

#include <mutex>

#include "impl/dtls_transport.hpp"
#include "rtc/common.hpp"

namespace rtc::impl {

class SrtpSession final {
public:
    SrtpSession();

    // Both directions from the keying material; `weAreServer` is our DTLS role.
    bool start(const DtlsTransport::SrtpKeys& keys, bool weAreServer);

    // Protects an RTP or RTCP packet in place; false when there is no session
    // yet or libsrtp refuses it.
    bool protect(binary& packet, bool rtcp);
    bool unprotectRtcp(binary& packet);

    void close();

private:
    std::mutex m_mutex;
    srtp_t m_out = nullptr;
    srtp_t m_in = nullptr;
};

}  // namespace rtc::impl
