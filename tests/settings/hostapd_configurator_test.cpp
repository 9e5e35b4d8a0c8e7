/*
 * Drives HostapdConfigurator against a real file at kPath. Each case writes a starting text, edits
 * it the way the settings store does, and compares the saved bytes and the file mode. Edits touch
 * only the ssid and wpa_passphrase lines of the unnamed primary section and keep all other bytes.
 * Saves leave the file at mode 0600, also through a symlink and when a writer is killed midway.
 * TearDown unlinks kPath, so every case starts without a file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "error_text.h"

#include "child_process.h"
#include "killed_writer.h"
#include "log_capture.h"
#include "tarvex/defaults.h"
#include "tarvex/hostapd_configurator.h"

using nlohmann::json;
using tarvex::level;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const std::string kPath = "/etc/hostapd/hostapd.conf";

// The way the settings store drives the configurator on every save.
int mirror(const std::string& ssid, const std::string& passphrase)
{
    // init() loads the file before the two setters run, so whatever else the file holds is the
    // base they edit. save() gives 0 on success and -1 on failure.
    HostapdConfigurator hostapd(kPath, true);
    hostapd.init();
    hostapd.wpa_passphrase(passphrase);
    hostapd.ssid(ssid);
    return hostapd.save();
}

class HostapdFile : public ::testing::Test {
protected:
    // unlink removes only the link when kPath is a symlink. The linked-file case removes its real
    // folder itself.
    void TearDown() override { ::unlink(kPath.c_str()); }
};

}  // namespace

TEST_F(HostapdFile, ChangesOnlyThePrimaryNetworkNameAndPassphraseLines)
{
    const std::string before =
        "# Access point of the aircraft\n"
        "interface=wlan0\n"
        "driver=nl80211\n"
        "ssid=OldName\n"
        "hw_mode=g\n"
        "ht_capab=[HT40+]\n"
        "ht_capab=[SHORT-GI-20]\n"
        "\n"
        "# WPA2\n"
        "wpa=2\n"
        "wpa_passphrase=oldsecret\n"
        "wpa_key_mgmt=WPA-PSK\n"
        "\n"
        "# guest network\n"
        "bss=wlan0_0\n"
        "ssid=Guest\n"
        "wpa_passphrase=guestsecret\n"
        "ht_capab=[HT40+]\n";
    writeFile(kPath, before, 0640);

    ASSERT_EQ(mirror("NewName", "newsecret1"), 0);

    std::string expected = before;
    // Only the first match is replaced: "ssid=OldName" is 12 bytes and "wpa_passphrase=oldsecret"
    // is 24. The guest network's lines after "bss=" are expected to stay as they were.
    expected.replace(expected.find("ssid=OldName"), 12, "ssid=NewName");
    expected.replace(expected.find("wpa_passphrase=oldsecret"), 24, "wpa_passphrase=newsecret1");
    EXPECT_EQ(readFile(kPath), expected);

    struct stat st{};
    ASSERT_EQ(::stat(kPath.c_str(), &st), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits in the comparison, so exactly 0600
    // is required.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the passphrase is for the owner only";
}

// Also when nothing changes: a file readable by all keeps no secret.
TEST_F(HostapdFile, SavingTightensTheFileToItsOwner)
{
    writeFile(kPath, "ssid=Plane\nwpa_passphrase=secret12\n", 0644);
    ASSERT_EQ(mirror("Plane", "secret12"), 0);
    struct stat st{};
    ASSERT_EQ(::stat(kPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(kPath), "ssid=Plane\nwpa_passphrase=secret12\n");
}

// Boards with a read-only root link the file into a writable partition: the
// file linked to is edited and replaced in its own folder, the link stays.
TEST_F(HostapdFile, ALinkedFileIsEditedThroughItsLink)
{
    const std::string real_dir = "/tmp/rw-partition";
    std::filesystem::create_directories(real_dir);
    const std::string real = real_dir + "/hostapd.conf";
    writeFile(real, "interface=wlan0\nssid=Old\nwpa_passphrase=oldsecret\n");
    std::filesystem::create_symlink(real, kPath);

    HostapdConfigurator hostapd(kPath, false);
    // Reading through the link works before any save.
    EXPECT_EQ(hostapd.ssid(), "Old");
    ASSERT_EQ(mirror("New", "newsecret"), 0);

    EXPECT_TRUE(std::filesystem::is_symlink(kPath));
    EXPECT_EQ(readFile(real), "interface=wlan0\nssid=New\nwpa_passphrase=newsecret\n");
    // Any temporary file the save left beside the real file shows up in this listing and fails the
    // check.
    for (const auto& entry : std::filesystem::directory_iterator(real_dir))
        EXPECT_EQ(entry.path(), real) << "left behind";
    std::filesystem::remove_all(real_dir);
}

// A writer killed at any step of a save leaves the old file or the new one.
TEST_F(HostapdFile, AWriterKilledMidSaveLeavesTheOldOrTheNewFile)
{
    std::string comments;
    // About 20000 lines of roughly 60 bytes each, around 1.2 MB, so a save lasts long enough to be
    // killed partway through.
    for (int i = 0; i < 20000; ++i)
        comments += "# padding line " + std::to_string(i) + " so that writing the file takes a while\n";
    auto file = [&](const std::string& ssid) {
        return "interface=wlan0\nssid=" + ssid + "\nwpa_passphrase=secret-" + ssid + "\n" + comments;
    };
    const std::string a = file("A"), b = file("B");
    writeFile(kPath, a, 0600);
    testsupport::killWriterAtEachStep(
        "/etc/hostapd", 16, [](int i) { mirror(i % 2 ? "A" : "B", i % 2 ? "secret-A" : "secret-B"); },
        [&] {
            const std::string now = readFile(kPath);
            EXPECT_TRUE(now == a || now == b) << now.size() << " bytes: " << now.substr(0, 60);
        });
}

TEST_F(HostapdFile, AddsMissingKeysAtTheEndOfThePrimaryBss)
{
    writeFile(kPath,
              "interface=wlan0\n"
              "channel=6\n"
              "\n"
              "# second network\n"
              "bss=wlan0_0\n"
              "ssid=Other\n");

    ASSERT_EQ(mirror("Plane", "passw0rd!"), 0);

    // The added lines follow the last primary line, "channel=6", and come before the blank line
    // and comment that lead into "bss=". ssid comes before wpa_passphrase.
    EXPECT_EQ(readFile(kPath),
              "interface=wlan0\n"
              "channel=6\n"
              "ssid=Plane\n"
              "wpa_passphrase=passw0rd!\n"
              "\n"
              "# second network\n"
              "bss=wlan0_0\n"
              "ssid=Other\n");
}

TEST_F(HostapdFile, SetLinesFollowTheFile)
{
    // Case one has no final line feed, yet the added line ends with one. Case two shows an added
    // line taking the file's CR LF.
    const struct {
        const char* what;
        const char* before;
        const char* after;
    } cases[] = {
        {"repeated primary lines all take the new value", "ssid=a\nchannel=1\nssid=b",
         "ssid=c\nchannel=1\nssid=c\nwpa_passphrase=12345678\n"},
        {"CR LF line ends stay on the edited and added lines", "interface=wlan0\r\nssid=a\r\nchannel=6\r\n",
         "interface=wlan0\r\nssid=c\r\nchannel=6\r\nwpa_passphrase=12345678\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(kPath, c.before);
        ASSERT_EQ(mirror("c", "12345678"), 0);
        EXPECT_EQ(readFile(kPath), c.after);
    }
}

// A value with a line break would add lines of its own choosing to the
// access point's configuration (or hide the passphrase line).
TEST_F(HostapdFile, RefusesValuesThatHoldALineBreakOrNul)
{
    const std::string before = "interface=wlan0\nssid=Safe\nwpa_passphrase=safesecret\n";
    // The last value is built with length 28 so the embedded NUL and the text after it are kept.
    // Built from the literal alone, the string would stop at the NUL.
    const std::string bad_values[] = {
        "Evil\nwpa_passphrase=known",
        "Evil\rap_isolate=0",
        "Evil\n",
        std::string("Evil\0ignore_broadcast_ssid=1", 28),
    };
    for (const auto& bad : bad_values) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        writeFile(kPath, before);
        LogCapture log;
        HostapdConfigurator hostapd(kPath, false);

        EXPECT_FALSE(hostapd.ssid(bad));
        EXPECT_FALSE(hostapd.wpa_passphrase(bad));
        // With both setters refused there is nothing to change, so save succeeds and leaves the
        // file as it was.
        EXPECT_EQ(hostapd.save(), 0);

        EXPECT_EQ(readFile(kPath), before);
        EXPECT_EQ(hostapd.ssid(), "Safe");
        EXPECT_EQ(hostapd.wpa_passphrase(), "safesecret");
        EXPECT_TRUE(log.contains(level::err, "Refused ssid"));
        EXPECT_TRUE(log.contains(level::err, "Refused wpa_passphrase"));
        EXPECT_FALSE(log.contains("Evil")) << "the refused value must not be logged";
    }
}

TEST_F(HostapdFile, EmptyValuesTakeTheDefaults)
{
    writeFile(kPath, "ssid=x\nwpa_passphrase=y\n");
    // Empty arguments are replaced by Defaults::ssid and the passphrase "mornelbay", not written
    // out empty.
    ASSERT_EQ(mirror("", ""), 0);
    EXPECT_EQ(readFile(kPath), "ssid=" + tarvex::Defaults::ssid + "\nwpa_passphrase=mornelbay\n");
}

// The file holds the WPA passphrase.
TEST_F(HostapdFile, AMissingFileIsCreatedReadableByTheOwnerOnly)
{
    testing::internal::CaptureStdout();
    HostapdConfigurator hostapd(kPath, true);
    EXPECT_EQ(hostapd.init(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't load '" + kPath + "'\n");
    // With nothing loaded, the getter fails with nlohmann type_error 306, the error value() raises
    // on a JSON value that is not an object.
    EXPECT_EQ(testsupport::errorIdOf<json::type_error>([&] { hostapd.ssid(); }), 306);

    hostapd.ssid("Plane");
    EXPECT_EQ(hostapd.ssid(), "Plane");
    ASSERT_EQ(hostapd.save(), 0);

    // A file created from nothing holds just the set line, with no blank line after it.
    EXPECT_EQ(readFile(kPath), "ssid=Plane\n");
    struct stat st{};
    ASSERT_EQ(::stat(kPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HostapdFile, SaveFailsWithoutTouchingAnythingWhenTheFileCannotBeWritten)
{
    LogCapture log;
    // The folder does not exist, so save must return -1 and log the path rather than create
    // anything.
    HostapdConfigurator hostapd("/etc/hostapd/missing-dir/hostapd.conf", true);
    hostapd.ssid("Plane");
    EXPECT_EQ(hostapd.save(), -1);
    EXPECT_TRUE(log.contains(level::err, "Can't save '/etc/hostapd/missing-dir/hostapd.conf'"));
}

TEST_F(HostapdFile, SavingWithoutChangesKeepsTheFileByteForByte)
{
    // Byte for byte covers mixed CR LF and LF, repeated blank lines and a header with no keys.
    const std::string before = "# only a comment\r\nssid=x\r\n\n\n[weird]\n";
    writeFile(kPath, before);
    HostapdConfigurator hostapd(kPath, false);
    EXPECT_EQ(hostapd.save(), 0);
    EXPECT_EQ(readFile(kPath), before);
}

TEST_F(HostapdFile, GettersReadTheUnnamedSectionOfTheIniModel)
{
    // "SSID" is lower-cased and joins "ssid : second" with a line feed. The "; note" after a blank
    // is cut from the passphrase.
    writeFile(kPath, "# c\nSSID=first\nssid : second\nwpa_passphrase=p ; note\n");
    HostapdConfigurator hostapd(kPath, false);
    EXPECT_EQ(hostapd.ssid(), "first\nsecond");
    EXPECT_EQ(hostapd.wpa_passphrase(), "p");

    writeFile(kPath, "[section]\nssid=x\n");
    HostapdConfigurator sectioned(kPath, false);
    // A file with only a named section gives no unnamed section, so reading fails. Once a setter
    // creates that section, a missing key reads as "".
    EXPECT_EQ(testsupport::errorIdOf<json::type_error>([&] { sectioned.ssid(); }), 306);
    sectioned.wpa_passphrase("12345678");
    EXPECT_EQ(sectioned.ssid(), "");
    EXPECT_EQ(sectioned.wpa_passphrase(), "12345678");
}

// inih cuts lines at 200 bytes and reads the rest as a line of its own.
TEST_F(HostapdFile, AnOverLongLineNeverBecomesAnotherKey)
{
    // 14 bytes of "wpa_psk_file=/" plus 200 'p's push "ssid=evil" past byte 200. The line must
    // come back whole and must not become a key.
    const std::string long_line = "wpa_psk_file=/" + std::string(200, 'p') + "ssid=evil";
    writeFile(kPath, long_line + "\nssid=real\n");

    HostapdConfigurator hostapd(kPath, false);
    EXPECT_EQ(hostapd.ssid(), "real");
    hostapd.ssid("new");
    ASSERT_EQ(hostapd.save(), 0);
    EXPECT_EQ(readFile(kPath), long_line + "\nssid=new\n");
}

TEST_F(HostapdFile, InitKeepsValuesSetBeforeIt)
{
    writeFile(kPath, "ssid=file\n");
    HostapdConfigurator hostapd(kPath, true);
    hostapd.ssid("set");
    // Loading the file after ssid("set") keeps the set value, and save writes it over the file's
    // "file".
    EXPECT_EQ(hostapd.init(), 0);
    EXPECT_EQ(hostapd.ssid(), "set");
    ASSERT_EQ(hostapd.save(), 0);
    EXPECT_EQ(readFile(kPath), "ssid=set\n");
}
