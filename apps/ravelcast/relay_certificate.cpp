/*
 * Makes a fresh self-signed EC certificate and key on each call and hands both out as PEM text and
 * as sealed in-memory files. pemOf serialises an OpenSSL object into a memory BIO. memoryFile
 * writes text into a memfd, seals it and returns a /proc/self/fd path, leaving the descriptor open
 * so that the path keeps working.
 */
#include "relay_certificate.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace {

// A unique_ptr whose deleter calls Free, so every OpenSSL object here is released on each throw as
// well as on return.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

std::string pemOf(int (*write)(BIO*, void*), void* object)
{
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), object) != 1)
        throw std::runtime_error("Cannot write the relay certificate");
    char* data = nullptr;
    // BIO_get_mem_data points data into the BIO's own buffer, so the string copies the bytes
    // before bio is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string memoryFile(const char* name, const std::string& content)
{
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        throw std::runtime_error("Cannot make the relay certificate file");
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        close(fd);
        throw std::runtime_error("Cannot write the relay certificate file");
    }
    // Sealing after the write freezes the content: no further writes, no size change and no new
    // seals.
    fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

RelayCertificate makeRelayCertificate()
{
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Owned<X509, X509_free> cert(X509_new());
    if (!key || !cert)
        throw std::runtime_error("Cannot make the relay certificate");
    // The value 2 selects X.509 version 3.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 64-bit serial positive when read as an ASN.1 INTEGER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, so a peer whose clock runs slightly behind still accepts it. It
    // stays valid for ten years ahead (10*365*24*3600 = 315,360,000 s).
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ravelcast relay"), -1, -1, 0);
    // Issuer equals subject, and the signature below uses the certificate's own key, which makes
    // it self-signed.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        throw std::runtime_error("Cannot sign the relay certificate");

    RelayCertificate out;
    out.certificatePem = pemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); },
                               cert.get());
    const std::string keyPem = pemOf(
        [](BIO* b, void* k) {
            // No cipher and no passphrase, so the key PEM is written unencrypted.
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key.get());
    // The certificate PEM is kept both as text in out and as a memory file.
    out.certificatePath = memoryFile("relay-cert", out.certificatePem);
    out.keyPath = memoryFile("relay-key", keyPem);
    return out;
}
