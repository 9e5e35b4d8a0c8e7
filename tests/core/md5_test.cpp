/*
 * Checks the MD5 code two ways. The streaming calls, used in the order md5_begin, any number of
 * md5_hash, then md5_end, must give the RFC 1321 digests however the message is cut into pieces,
 * and md5_end must leave the context as all zero bytes. The file helper md5sum must agree with the
 * system's md5sum tool on random files whose sizes sit around block and buffer edges, and must
 * return the number of bytes it hashed. On an open or read failure it must return -1 without
 * writing the output.
 */
#include "tarvex/md5.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace {

// Turns the 16-byte digest into 32 lowercase hex digits, high nibble first, so a byte 0xd4 becomes
// "d4".
std::string hex(const unsigned char* digest)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xf];
    }
    return out;
}

// Feeds `message` in pieces of `piece` bytes (0: all at once).
std::string digestOf(const std::string& message, size_t piece)
{
    md5_context ctx;
    md5_begin(&ctx);
    if (piece == 0) {
        md5_hash(message.data(), message.size(), &ctx);
    } else {
        // The last piece is cut short: a 26-byte message with piece 3 is sent as eight 3-byte
        // pieces and one 2-byte piece.
        for (size_t at = 0; at < message.size(); at += piece) {
            md5_hash(message.data() + at, std::min(piece, message.size() - at), &ctx);
            md5_hash(message.data(), 0, &ctx);  // empty pieces change nothing
        }
    }
    unsigned char digest[16];
    md5_end(digest, &ctx);
    return hex(digest);
}

// What the system's md5sum tool says about a file.
std::string toolDigest(const std::string& path)
{
    const std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    // md5sum prints 32 hex digits and then the file name, so the first 32 characters are the
    // digest; the empty string returned on failure makes the comparison fail.
    return got ? std::string(line, 32) : std::string();
}

struct Vector {
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Digest, MatchesRfc1321TestSuiteWhateverThePieceSize)
{
    for (const auto& v : kRfc1321) {
        // 0 sends the whole message at once and 1 sends single bytes; 63, 64 and 65 put the cuts
        // just before, on and just after the 64-byte block edge.
        for (size_t piece : {0, 1, 3, 63, 64, 65}) {
            EXPECT_EQ(digestOf(v.message, piece), v.digest) << "message \"" << v.message << "\" piece " << piece;
        }
    }
}

TEST(Md5Digest, EndWipesTheContext)
{
    md5_context ctx;
    md5_begin(&ctx);
    md5_hash("secret", 6, &ctx);
    unsigned char digest[16];
    md5_end(digest, &ctx);

    md5_context zero;
    std::memset(&zero, 0, sizeof zero);
    // The whole object is compared byte by byte, so every field must be zero after md5_end, not
    // just the buffered input.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md5File, MatchesTheMd5sumToolOnRandomFiles)
{
    std::mt19937 rng(20240531);
    // Around the 64-byte block, the 56-byte padding limit and the 256-byte read.
    for (size_t size : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 255, 256, 257, 511, 512, 4096, 100003}) {
        std::string content(size, '\0');
        for (auto& c : content)
            c = static_cast<char>(rng());
        const std::string path = "/tmp/md5-random-" + std::to_string(size);
        testsupport::writeFile(path, content);

        unsigned char digest[16] = {};
        // md5sum returns the number of bytes it read, which here is the file size.
        EXPECT_EQ(md5sum(path.c_str(), digest), static_cast<int>(size)) << path;
        EXPECT_EQ(hex(digest), toolDigest(path)) << path;
    }
}

TEST(Md5File, EmptyFileGivesTheEmptyMessageDigest)
{
    testsupport::writeFile("/tmp/md5-empty", "");
    unsigned char digest[16] = {};
    EXPECT_EQ(md5sum("/tmp/md5-empty", digest), 0);
    EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5File, UnopenablePathFailsAndLeavesOutputUntouched)
{
    unsigned char digest[16];
    std::memset(digest, 0xAB, sizeof digest);
    // -1 is expected for a path that cannot be opened, and the unchanged 0xAB pattern shows the
    // digest was never written.
    EXPECT_EQ(md5sum("/tmp/no-such-file", digest), -1);
    for (unsigned char b : digest)
        EXPECT_EQ(b, 0xAB);
}

TEST(Md5File, ReadErrorIsReportedNotTakenAsEndOfFile)
{
    // A directory opens for reading, but every read of it fails (EISDIR).
    ASSERT_EQ(mkdir("/tmp/md5-dir", 0755), 0);
    unsigned char digest[16];
    std::memset(digest, 0xAB, sizeof digest);
    EXPECT_EQ(md5sum("/tmp/md5-dir", digest), -1);
    for (unsigned char b : digest)
        EXPECT_EQ(b, 0xAB);
}

}  // namespace
