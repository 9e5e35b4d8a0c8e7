/*
 * Encrypts or decrypts one whole file into another with Crypto. The input is read in one piece,
 * and the output is written through FileLock, which replaces the target atomically and gives a new
 * file mode 0600. Each function returns false when reading, the cipher step or writing fails.
 */
#include "tarvex/crypto.h"
#include "tarvex/file_lock.h"
#include "tarvex/whole_file.h"

namespace {

// Close-on-exec, like every descriptor of the library.
bool readFile(const std::string& path, std::vector<unsigned char>& content)
{
    std::string text;
    if (!tarvex::readWholeFile(path, text))
        return false;
    content.assign(text.begin(), text.end());
    return true;
}

// Through FileLock so that the output is replaced atomically.
bool writeFile(const std::string& path, const std::vector<unsigned char>& content)
{
    try {
        // Tries for the lock up to 10 more times, 100 ms apart. A lock or write failure throws,
        // and that becomes false here.
        FileLock file(path, 100, 10, 0600);
        file.writeToFile(std::vector<char>(content.begin(), content.end()));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool FileCrypto::encryptFile(const std::string& in_path, const std::string& out_path, const std::string& password)
{
    std::vector<unsigned char> plain;
    if (!readFile(in_path, plain))
        return false;
    const auto encrypted = Crypto::encrypt(plain, password);
    return !encrypted.empty() && writeFile(out_path, encrypted);
}

bool FileCrypto::decryptFile(const std::string& in_path, const std::string& out_path, const std::string& password)
{
    std::vector<unsigned char> encrypted;
    if (!readFile(in_path, encrypted))
        return false;
    const auto plain = Crypto::decrypt(encrypted, password);
    // Crypto::decrypt signals failure with an empty result, so only a non-empty result is written.
    return !plain.empty() && writeFile(out_path, plain);
}
