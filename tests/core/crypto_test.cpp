/*
 * Checks the library's value cipher and its file wrapper. For the cipher it covers the size of the
 * encrypted form, a fresh salt on each call, empty results for short, ragged or wrong-password
 * input, and agreement with a separate Python tool run through the command runner. The FileCrypto
 * tests cover decryption in place, failures that must leave no output or keep the old one, and a
 * fifo that holds encryptFile open while a command runs. The valuePassword tests cover the
 * built-in password and when a key file replaces it. All tests share fixed /tmp paths.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "tarvex/command_runner.h"
#include "tarvex/crypto.h"
#include "tarvex/defaults.h"
#include "tarvex/value_password.h"

using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// The script's path is built from TARVEX_TEST_SOURCE_DIR, which the build must define for this
// file to compile.
const std::string kTool = std::string(TARVEX_TEST_SOURCE_DIR) + "/core/tools/value_cipher.py";

// Runs the independent Python implementation over a file.
std::string pythonCipher(const std::string& mode, const std::string& password, const std::string& input)
{
    // Input and output go through files, so bytes like \x01 survive. The tool path and password
    // are shell-quoted, but mode is spliced in bare and must stay one of the plain words the tests
    // pass.
    writeFile("/tmp/py.in", input);
    const std::string cmd = "/usr/bin/python3 " + shell_quote(kTool) + " " + mode + " " + shell_quote(password) +
                            " </tmp/py.in >/tmp/py.out";
    // A nonzero exit returns a marker text that no expected plaintext equals, so the comparison
    // fails visibly rather than silently.
    if (execute_command(cmd.c_str()) != 0)
        return "<python failed>";
    return readFile("/tmp/py.out");
}

}  // namespace

TEST(Crypto, EncryptedFormHasSaltIvAndPaddedBlocks)
{
    // The sizes fit a 24-byte header (the 8-byte salt compared below, then 16 more bytes) and a
    // body padded to 16-byte blocks with at least one padding byte: 0 gives 24+16 = 40, 16 gives
    // 24+32 = 56, and 100 gives 24+112 = 136.
    const struct {
        size_t plain;
        size_t encrypted;
    } cases[] = {{0, 40}, {1, 40}, {15, 40}, {16, 56}, {17, 56}, {100, 136}};
    for (const auto& c : cases)
        EXPECT_EQ(Crypto::encrypt(std::string(c.plain, 'p'), "pw").size(), c.encrypted) << c.plain;
}

TEST(Crypto, EachEncryptionIsFreshAndDecryptsBack)
{
    const std::string plain = "{\"token\":\"abc\"}";
    const std::string a = Crypto::encrypt(plain, "pw");
    const std::string b = Crypto::encrypt(plain, "pw");
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(0, 8), b.substr(0, 8));  // new salt
    EXPECT_EQ(Crypto::decrypt(a, "pw"), plain);
    EXPECT_EQ(Crypto::decrypt(b, "pw"), plain);
}

TEST(Crypto, ShortOrRaggedInputDecryptsToNothing)
{
    const std::string good = Crypto::encrypt(std::string("secret"), "pw");
    // 24 bytes is a header with no cipher block. Dropping or adding one byte leaves a length that
    // is not a whole number of blocks. Each of these must give an empty string rather than throw.
    EXPECT_TRUE(Crypto::decrypt(std::string(24, 'x'), "pw").empty());
    EXPECT_TRUE(Crypto::decrypt(std::string(), "pw").empty());
    EXPECT_TRUE(Crypto::decrypt(good.substr(0, good.size() - 1), "pw").empty());
    EXPECT_TRUE(Crypto::decrypt(good + "x", "pw").empty());
}

// Without checking the final step, 255 wrong passwords in 256 would return
// garbage taken for the value. A wrong password can still pass the padding
// check by chance (1 in 256), so a few successes are tolerated.
TEST(Crypto, AWrongPasswordYieldsNothingRatherThanGarbage)
{
    const std::string encrypted = Crypto::encrypt(std::string("the access token"), "right");
    int garbage = 0;
    // At 1 in 256 per try, 20 tries expect about 0.08 chance passes, so the limit of 2 rarely
    // trips by chance.
    for (int i = 0; i < 20; ++i)
        garbage += !Crypto::decrypt(encrypted, "wrong" + std::to_string(i)).empty();
    EXPECT_LE(garbage, 2);
}

TEST(Crypto, AgreesWithAnIndependentImplementation)
{
    const std::string plain = "value with \x01 bytes and unicode \xc3\xa9";
    // Both directions are crossed under different passwords: the Python tool must decrypt ours,
    // and Crypto::decrypt must read what the tool produced.
    const std::string ours = Crypto::encrypt(plain, tarvex::Defaults::bonk);
    EXPECT_EQ(pythonCipher("decrypt", tarvex::Defaults::bonk, ours), plain);

    const std::string theirs = pythonCipher("encrypt", "another password", plain);
    EXPECT_EQ(Crypto::decrypt(theirs, "another password"), plain);
}

TEST(FileCrypto, EncryptsAndDecryptsFilesInPlaceOrApart)
{
    writeFile("/tmp/plain.bin", std::string("\0\1\2 file body", 14));
    ASSERT_TRUE(FileCrypto::encryptFile("/tmp/plain.bin", "/tmp/enc.bin", "pw"));
    // The 14-byte body becomes 24 header bytes plus one 16-byte block, hence 40.
    EXPECT_EQ(fs::file_size("/tmp/enc.bin"), 40u);
    // Input and output are one path here, so the result shows decryptFile reads its whole input
    // before the output replaces it.
    ASSERT_TRUE(FileCrypto::decryptFile("/tmp/enc.bin", "/tmp/enc.bin", "pw"));  // same path
    EXPECT_EQ(readFile("/tmp/enc.bin"), std::string("\0\1\2 file body", 14));
}

// A command run while a file is being encrypted must not get the open input.
TEST(FileCrypto, ACommandRunMeanwhileDoesNotGetTheInputFile)
{
    ASSERT_EQ(::mkfifo("/tmp/input.fifo", 0600), 0);
    bool encrypted = false;
    // Opening a fifo for reading blocks until a writer opens it, so encryptFile is still inside
    // its open input when the listing below runs.
    std::thread worker([&] { encrypted = FileCrypto::encryptFile("/tmp/input.fifo", "/tmp/fifo.enc", "pw"); });
    // Opens once the worker has opened its end: from here it waits for data.
    const int feed = ::open("/tmp/input.fifo", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    // $$ is the shell the runner started, so this lists the descriptors the command inherited.
    const execute_return listing = execute_command_ret("ls -l /proc/$$/fd");
    // Only after the listing does data arrive and the write end close; that end of file lets the
    // worker finish.
    EXPECT_EQ(::write(feed, "data", 4), 4);
    ::close(feed);
    worker.join();

    EXPECT_EQ(listing.status, 0);
    for (const auto& line : listing.output)
        EXPECT_EQ(line.find("input.fifo"), std::string::npos) << line;
    ASSERT_TRUE(encrypted);
    ASSERT_TRUE(FileCrypto::decryptFile("/tmp/fifo.enc", "/tmp/fifo.dec", "pw"));
    EXPECT_EQ(readFile("/tmp/fifo.dec"), "data");
    ::unlink("/tmp/input.fifo");
}

TEST(FileCrypto, ReportsFailuresAndLeavesNoOutput)
{
    // A missing input must not leave a newly created output behind.
    EXPECT_FALSE(FileCrypto::encryptFile("/tmp/missing", "/tmp/out1", "pw"));
    EXPECT_FALSE(fs::exists("/tmp/out1"));

    writeFile("/tmp/short.bin", std::string(24, 'x'));
    EXPECT_FALSE(FileCrypto::decryptFile("/tmp/short.bin", "/tmp/out2", "pw"));
    EXPECT_FALSE(fs::exists("/tmp/out2"));

    // The format has no checksum: a wrong password is seen only by the
    // padding it spoils, and about one encryption in 256 leaves valid
    // padding under it. Take an encryption whose padding the wrong password
    // does spoil: then the output must stay as it was.
    writeFile("/tmp/plain2", "data");
    // Up to 100 tries for an encryption whose padding the wrong password spoils; the chance that
    // every try passes is negligible.
    for (int attempt = 0; attempt < 100; ++attempt) {
        ASSERT_TRUE(FileCrypto::encryptFile("/tmp/plain2", "/tmp/enc2", "pw"));
        if (Crypto::decrypt(readFile("/tmp/enc2"), "not pw").empty())
            break;
    }
    writeFile("/tmp/out3", "previous");
    EXPECT_FALSE(FileCrypto::decryptFile("/tmp/enc2", "/tmp/out3", "not pw"));
    EXPECT_EQ(readFile("/tmp/out3"), "previous");

    // An output in a folder that does not exist must be reported as failure.
    EXPECT_FALSE(FileCrypto::encryptFile("/tmp/plain2", "/tmp/no/such/dir/out", "pw"));
}

TEST(ValuePassword, DefaultsToTheBuiltInPassword)
{
    // Pins the built-in constant. The next check expects no key file to exist yet, so
    // valuePassword falls back to this constant.
    EXPECT_EQ(tarvex::Defaults::bonk, "Wq4Hs9Lm2Pz7Xc1Vb8Nd3Kf6Gt0Ry5Ue");
    EXPECT_EQ(tarvex::valuePassword(), tarvex::Defaults::bonk);
}

TEST(ValuePassword, ARootOnlyKeyFileReplacesIt)
{
    // Mode 0600 makes the file acceptable, and only its first line, without the newline, becomes
    // the password.
    writeFile(tarvex::Defaults::bonk_file, "site-specific secret\nignored second line\n", 0600);
    EXPECT_EQ(tarvex::valuePassword(), "site-specific secret");
}

TEST(ValuePassword, UntrustworthyKeyFilesAreIgnored)
{
    // Each case below must fall back to the built-in password: a file readable by all, a symbolic
    // link (even to a 0600 file), a file owned by user 65534 rather than root, and a file whose
    // first line is empty.
    writeFile(tarvex::Defaults::bonk_file, "readable by all\n", 0644);
    EXPECT_EQ(tarvex::valuePassword(), tarvex::Defaults::bonk);

    fs::remove(tarvex::Defaults::bonk_file);
    writeFile("/tmp/elsewhere.key", "linked\n", 0600);
    fs::create_symlink("/tmp/elsewhere.key", tarvex::Defaults::bonk_file);
    EXPECT_EQ(tarvex::valuePassword(), tarvex::Defaults::bonk);

    fs::remove(tarvex::Defaults::bonk_file);
    writeFile(tarvex::Defaults::bonk_file, "not root's\n", 0600);
    ASSERT_EQ(chown(tarvex::Defaults::bonk_file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(tarvex::valuePassword(), tarvex::Defaults::bonk);

    fs::remove(tarvex::Defaults::bonk_file);
    writeFile(tarvex::Defaults::bonk_file, "\n", 0600);
    EXPECT_EQ(tarvex::valuePassword(), tarvex::Defaults::bonk);
}
