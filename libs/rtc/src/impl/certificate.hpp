#pragma once
// Self-signed ECDSA P-256 certificates made at run time (DTLS identity, the
// WebSocket server's TLS when no files are configured).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace rtc::impl {

struct Certificate {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> x509;
};

// Throws std::runtime_error when OpenSSL cannot make one.
Certificate makeSelfSignedCertificate(const std::string& commonName);

// SHA-256 of the DER form, upper-case hex pairs joined by colons (as in SDP).
std::string sha256Fingerprint(X509* certificate);

}  // namespace rtc::impl
