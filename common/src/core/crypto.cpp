/*
 * Encrypts and decrypts byte buffers with AES-256-CBC under a key derived from a password by
 * PBKDF2-HMAC-SHA1 with 10000 iterations. An encrypted buffer is an 8-byte random salt, then a
 * 16-byte random IV, then the padded ciphertext; decrypt reads the salt and IV back from that
 * header. Both directions return an empty result on any failure. The string overloads only copy
 * bytes through the vector versions.
 */
#include "tarvex/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "tarvex/logger.h"

namespace {

// Sizes are in bytes: the key is 32 for AES-256, and the IV and block are both 16 for AES.
constexpr int kSaltSize = 8;
constexpr int kIvSize = 16;
constexpr int kKeySize = 32;
constexpr int kBlockSize = 16;
constexpr int kIterations = 10000;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool deriveKey(const std::string& password, const unsigned char* salt, unsigned char* key)
{
    return PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt, kSaltSize, kIterations,
                                  kKeySize, key) == 1;
}

}  // namespace

std::vector<unsigned char> Crypto::encrypt(const std::vector<unsigned char>& plain, const std::string& password)
{
    // Room for the header and the ciphertext, which padding always grows by 1 to 16 bytes: 20
    // plain bytes give 8+16+32 = 56.
    std::vector<unsigned char> out(kSaltSize + kIvSize + (plain.size() / kBlockSize + 1) * kBlockSize);
    unsigned char* salt = out.data();
    unsigned char* iv = salt + kSaltSize;
    unsigned char* cipher = iv + kIvSize;
    unsigned char key[kKeySize];

    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0, last = 0;
    // Each step runs only when the previous one succeeded; the salt and IV are written straight
    // into the header of `out`.
    const bool ok = ctx && RAND_bytes(salt, kSaltSize) == 1 && RAND_bytes(iv, kIvSize) == 1 &&
                    deriveKey(password, salt, key) &&
                    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), cipher, &written, plain.data(), static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), cipher + written, &last) == 1;
    // The derived key is wiped whether or not encryption succeeded.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        tarvex::Logger::log(tarvex::level::err, "encryption failed");
        return {};
    }
    // Trims to the bytes the update and final steps actually wrote.
    out.resize(kSaltSize + kIvSize + written + last);
    return out;
}

std::string Crypto::encrypt(const std::string& plain, const std::string& password)
{
    const auto out = encrypt(std::vector<unsigned char>(plain.begin(), plain.end()), password);
    return std::string(out.begin(), out.end());
}

std::vector<unsigned char> Crypto::decrypt(const std::vector<unsigned char>& encrypted, const std::string& password)
{
    const size_t header = kSaltSize + kIvSize;
    // A wrong password yields valid-looking padding 1 time in 256; checking
    // whole blocks and the final step keeps every other case from garbage.
    if (encrypted.size() <= header || (encrypted.size() - header) % kBlockSize != 0)
        return {};
    const unsigned char* salt = encrypted.data();
    const unsigned char* iv = salt + kSaltSize;
    const unsigned char* cipher = iv + kIvSize;
    const int cipher_size = static_cast<int>(encrypted.size() - header);

    // One extra block beyond the ciphertext, because the update step may write up to a block more
    // than its input.
    std::vector<unsigned char> plain(static_cast<size_t>(cipher_size) + kBlockSize);
    unsigned char key[kKeySize];
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0, last = 0;
    // The final step checks the padding; a wrong password or altered data usually fails there.
    const bool ok = ctx && deriveKey(password, salt, key) &&
                    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher, cipher_size) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        // Partial plaintext is wiped before it is dropped.
        OPENSSL_cleanse(plain.data(), plain.size());
        return {};
    }
    // Only written + last bytes are plaintext; the padding is already removed.
    plain.resize(static_cast<size_t>(written + last));
    return plain;
}

std::string Crypto::decrypt(const std::string& encrypted, const std::string& password)
{
    const auto out = decrypt(std::vector<unsigned char>(encrypted.begin(), encrypted.end()), password);
    return std::string(out.begin(), out.end());
}
