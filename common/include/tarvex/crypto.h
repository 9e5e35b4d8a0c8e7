#pragma once
// Password-based encryption of small values and files:
// salt (8) | IV (16) | AES-256-CBC ciphertext with PKCS#7 padding, the key
// being PBKDF2-HMAC-SHA1(password, salt, 10000 iterations, 32 bytes).

#include <string>
#include <vector>

class Crypto {
public:
    // Empty on a failure of the random source, key derivation or cipher.
    static std::vector<unsigned char> encrypt(const std::vector<unsigned char>& plain, const std::string& password);
    static std::string encrypt(const std::string& plain, const std::string& password);

    // Empty when the input is too short, not whole cipher blocks, or does
    // not decrypt under the password (bad padding): never garbage.
    static std::vector<unsigned char> decrypt(const std::vector<unsigned char>& encrypted, const std::string& password);
    static std::string decrypt(const std::string& encrypted, const std::string& password);
};

class FileCrypto {
public:
    // The input is read whole before the output is written, so both may name
    // the same file. The output is replaced atomically.
    static bool encryptFile(const std::string& in_path, const std::string& out_path, const std::string& password);
    static bool decryptFile(const std::string& in_path, const std::string& out_path, const std::string& password);
};
