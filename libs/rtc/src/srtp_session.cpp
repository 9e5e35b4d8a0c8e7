/*
 * Wraps two libsrtp sessions, one outbound and one inbound, keyed from DTLS-SRTP key material.
 * srtp_init runs once per process, on the first construction. start() splits the exported material
 * into our key and the peer's according to the DTLS role. protect() encrypts RTP or RTCP in place,
 * unprotectRtcp() decrypts incoming RTCP, and close() frees both sessions; m_mutex guards both
 * handles across these calls.
 */
#include "impl/srtp_session.hpp"

#include <cstring>

#include "impl/log.hpp"

namespace rtc::impl {

SrtpSession::SrtpSession()
{
    // A function-local static is initialised exactly once, even when constructors run on several
    // threads.
    static const bool done = [] {
        srtp_init();
        return true;
    }();
    (void)done;
}

bool SrtpSession::start(const DtlsTransport::SrtpKeys& keys, bool weAreServer)
{
    const srtp_profile_t srtpProfile = keys.aeadAes128Gcm ? srtp_profile_aead_aes_128_gcm : srtp_profile_aes128_cm_sha1_80;
    const std::size_t keyLength = keys.keyLength;
    const std::size_t saltLength = keys.saltLength;
    const auto& material = keys.material;
    // client key | server key | client salt | server salt (RFC 5764 4.2)
    auto keyOf = [&](bool client) {
        std::vector<unsigned char> key(keyLength + saltLength);
        // With a key length of 16 and a salt length of 14, the client key starts at 0, the server
        // key at 16, the client salt at 32 and the server salt at 46.
        std::memcpy(key.data(), material.data() + (client ? 0 : keyLength), keyLength);
        std::memcpy(key.data() + keyLength, material.data() + 2 * keyLength + (client ? 0 : saltLength), saltLength);
        return key;
    };
    auto make = [&](std::vector<unsigned char>& key, bool outbound, srtp_t* session) {
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, srtpProfile);
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, srtpProfile);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = key.data();
        policy.window_size = 1024;
        policy.allow_repeat_tx = 1;  // retransmissions and repeated samples reuse sequence numbers
        return srtp_create(session, &policy) == srtp_err_status_ok;
    };
    // A server sends with the server half and decrypts with the client half; a client does the
    // reverse.
    auto ourKey = keyOf(!weAreServer);
    auto theirKey = keyOf(weAreServer);
    std::lock_guard lock(m_mutex);
    // If the outbound session fails to be created, the inbound one is never attempted.
    return make(ourKey, true, &m_out) && make(theirKey, false, &m_in);
}

bool SrtpSession::protect(binary& packet, bool rtcp)
{
    const std::size_t plainSize = packet.size();
    // The packet grows by the largest possible trailer so libsrtp can append its tag in place; it
    // is trimmed to the returned length afterwards.
    packet.resize(plainSize + SRTP_MAX_TRAILER_LEN);
    int length = static_cast<int>(plainSize);
    {
        std::lock_guard lock(m_mutex);
        // Before start(), or after close(), nothing is protected and false is returned.
        if (!m_out)
            return false;
        const auto status =
            rtcp ? srtp_protect_rtcp(m_out, packet.data(), &length) : srtp_protect(m_out, packet.data(), &length);
        if (status != srtp_err_status_ok) {
            log(LogLevel::Warning, "SRTP protect failed: %d", static_cast<int>(status));
            return false;
        }
    }
    packet.resize(static_cast<std::size_t>(length));
    return true;
}

bool SrtpSession::unprotectRtcp(binary& packet)
{
    int length = static_cast<int>(packet.size());
    {
        std::lock_guard lock(m_mutex);
        if (!m_in || srtp_unprotect_rtcp(m_in, packet.data(), &length) != srtp_err_status_ok)
            return false;
    }
    packet.resize(static_cast<std::size_t>(length));
    return true;
}

void SrtpSession::close()
{
    std::lock_guard lock(m_mutex);
    if (m_out)
        srtp_dealloc(m_out);
    if (m_in)
        srtp_dealloc(m_in);
    m_out = m_in = nullptr;
}

}  // namespace rtc::impl
