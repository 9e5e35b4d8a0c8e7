#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "error_text.h"

#include "child_process.h"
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
    HostapdConfigurator hostapd(kPath, true);
    hostapd.init();
    hostapd.wpa_passphrase(passphrase);
    hostapd.ssid(ssid);
    return hostapd.save();
}

class HostapdFile : public ::testing::Test {
protected:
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
    expected.replace(expected.find("ssid=OldName"), 12, "ssid=NewName");
    expected.replace(expected.find("wpa_passphrase=oldsecret"), 24, "wpa_passphrase=newsecret1");
    EXPECT_EQ(readFile(kPath), expected);

    struct stat st{};
    ASSERT_EQ(::stat(kPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing file keeps its mode";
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

TEST_F(HostapdFile, RepeatedPrimaryLinesAllTakeTheNewValue)
{
    writeFile(kPath, "ssid=a\nchannel=1\nssid=b");
    ASSERT_EQ(mirror("c", "12345678"), 0);
    EXPECT_EQ(readFile(kPath), "ssid=c\nchannel=1\nssid=c\nwpa_passphrase=12345678\n");
}

// A value with a line break would add lines of its own choosing to the
// access point's configuration (or hide the passphrase line).
TEST_F(HostapdFile, RefusesValuesThatHoldALineBreakOrNul)
{
    const std::string before = "interface=wlan0\nssid=Safe\nwpa_passphrase=safesecret\n";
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
    EXPECT_EQ(testsupport::errorIdOf<json::type_error>([&] { hostapd.ssid(); }), 306);

    hostapd.ssid("Plane");
    EXPECT_EQ(hostapd.ssid(), "Plane");
    ASSERT_EQ(hostapd.save(), 0);

    EXPECT_EQ(readFile(kPath), "ssid=Plane\n");
    struct stat st{};
    ASSERT_EQ(::stat(kPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HostapdFile, SaveFailsWithoutTouchingAnythingWhenTheFileCannotBeWritten)
{
    LogCapture log;
    HostapdConfigurator hostapd("/etc/hostapd/missing-dir/hostapd.conf", true);
    hostapd.ssid("Plane");
    EXPECT_EQ(hostapd.save(), -1);
    EXPECT_TRUE(log.contains(level::err, "Can't save '/etc/hostapd/missing-dir/hostapd.conf'"));
}

TEST_F(HostapdFile, SavingWithoutChangesKeepsTheFileByteForByte)
{
    const std::string before = "# only a comment\r\nssid=x\r\n\n\n[weird]\n";
    writeFile(kPath, before);
    HostapdConfigurator hostapd(kPath, false);
    EXPECT_EQ(hostapd.save(), 0);
    EXPECT_EQ(readFile(kPath), before);
}

TEST_F(HostapdFile, GettersReadTheUnnamedSectionOfTheIniModel)
{
    writeFile(kPath, "# c\nSSID=first\nssid : second\nwpa_passphrase=p ; note\n");
    HostapdConfigurator hostapd(kPath, false);
    EXPECT_EQ(hostapd.ssid(), "first\nsecond");
    EXPECT_EQ(hostapd.wpa_passphrase(), "p");

    writeFile(kPath, "[section]\nssid=x\n");
    HostapdConfigurator sectioned(kPath, false);
    EXPECT_EQ(testsupport::errorIdOf<json::type_error>([&] { sectioned.ssid(); }), 306);
    sectioned.wpa_passphrase("12345678");
    EXPECT_EQ(sectioned.ssid(), "");
    EXPECT_EQ(sectioned.wpa_passphrase(), "12345678");
}

// inih cuts lines at 200 bytes and reads the rest as a line of its own.
TEST_F(HostapdFile, AnOverLongLineNeverBecomesAnotherKey)
{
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
    EXPECT_EQ(hostapd.init(), 0);
    EXPECT_EQ(hostapd.ssid(), "set");
    ASSERT_EQ(hostapd.save(), 0);
    EXPECT_EQ(readFile(kPath), "ssid=set\n");
}
