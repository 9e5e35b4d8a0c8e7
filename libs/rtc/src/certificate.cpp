/*
 * Makes a self-signed ECDSA P-256 certificate for TLS and DTLS, and formats any certificate's
 * SHA-256 fingerprint as upper-case hex bytes joined by colons, the form written into
 * descriptions.
 */
#include "impl/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace rtc::impl {

Certificate makeSelfSignedCertificate(const std::string& commonName)
{
    Certificate out;
    out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    out.x509.reset(X509_new(), X509_free);
    if (!out.key || !out.x509)
        throw std::runtime_error("Cannot make a certificate");
    X509* cert = out.x509.get();
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random serial positive, so its DER encoding needs no extra
    // leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Validity starts an hour in the past, so a peer whose clock is up to an hour behind still
    // accepts the certificate; it ends 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, out.key.get());
    if (!X509_sign(cert, out.key.get(), EVP_sha256()))
        throw std::runtime_error("Cannot sign a certificate");
    return out;
}

std::string sha256Fingerprint(X509* certificate)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    X509_digest(certificate, EVP_sha256(), md, &n);
    std::string out;
    char hex[4];
    for (unsigned i = 0; i < n; ++i) {
        // Every byte after the first gets a leading colon; the bytes 0xAB and 0x01 give "AB:01".
        // hex holds ":XX" plus its terminating NUL.
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
        out += hex;
    }
    return out;
}

}  // namespace rtc::impl
