// sandbox: --tmpfs /sys/class
// Data-connection (WDS) and SIM (UIM) requests against the simulated modem.

#include <cstring>

#include <gtest/gtest.h>

#include "fake_qmi_modem.h"
#include "log_capture.h"
#include "qmi_reply.h"
#include "tarvex/qmi_device_ctl.h"

using nlohmann::json;
using qmitest::tlv;
using qmitest::Value;
using testsupport::FakeQmiModem;
using testsupport::LogCapture;
using tarvex::level;

// Each case gets its own simulated modem with the case's status and roaming numbers. The getter
// returns both numbers unchanged and logs their names. Status 3 checks that a number without a
// name is logged as an empty quoted text while the call still logs its success line.
TEST(WdsRequests, AutoconnectSettingsAreReadAndNamed)
{
    struct Case {
        int status, roaming;
        const char* statusText;
        const char* roamingText;
    } cases[] = {
        {0, 0, "DISABLED", "ALLOWED"},
        {1, 1, "ENABLED", "ROAMING_HOME_ONLY"},
        {2, 0, "PAUSED", "ALLOWED"},
        {3, 0, "", "ALLOWED"},  // a value without a name shows as an empty text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakeQmiModem modem(json{{"autoconnect", {{"status", c.status}, {"roaming", c.roaming}}}});
        // The capture is made before the control so that every message from the request below is
        // recorded.
        LogCapture log;
        QMIDeviceCtl ctl(modem.devicePath());
        const auto s = ctl.autoconnectSettings();
        EXPECT_EQ(s.status, static_cast<uint32_t>(c.status));
        EXPECT_EQ(s.roaming, static_cast<uint32_t>(c.roaming));
        EXPECT_TRUE(log.contains(level::info, std::string("Autoconnect status: '") + c.statusText + "'"));
        EXPECT_TRUE(log.contains(level::info, std::string("Autoconnect roaming: '") + c.roamingText + "'"));
        EXPECT_TRUE(log.contains(level::info, "Get autoconnect settings successfully"));
    }
}

// The modem records each request it receives, keying its TLVs by type number in decimal, so "16"
// is type 0x10, with the values as hex bytes.
TEST(WdsRequests, StartAndStopSendTheSettingWithRoamingAllowed)
{
    FakeQmiModem modem;
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_TRUE(ctl.startAutoconnect());
    EXPECT_TRUE(log.contains(level::info, "Autoconnect started successfully"));
    EXPECT_TRUE(ctl.stopAutoconnect());
    EXPECT_TRUE(log.contains(level::info, "Autoconnect stopped successfully"));
    const auto sent = modem.requests("WDS.SetAutoconnectSettings");
    ASSERT_EQ(sent.size(), 2u);
    // Start sends 01 and stop sends 00 in TLV 1, while TLV 16 carries 00 in both, so neither call
    // changes roaming from allowed.
    EXPECT_EQ(sent[0]["tlvs"], (json{{"1", "01"}, {"16", "00"}}));  // status enabled, roaming allowed
    EXPECT_EQ(sent[1]["tlvs"], (json{{"1", "00"}, {"16", "00"}}));
}

// The uplink manager treats a false result as a modem error: a refusal must
// not pass for a success.
TEST(WdsRequests, RefusedAutoconnectChangeIsAFailure)
{
    // The errors map makes the modem answer this request with code 0x0E. Both calls must then
    // return false, log the refusal at error level and log no success line at any level.
    FakeQmiModem modem(json{{"errors", {{"WDS.SetAutoconnectSettings", 0x0E}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_FALSE(ctl.startAutoconnect());
    EXPECT_FALSE(ctl.stopAutoconnect());
    EXPECT_TRUE(log.contains(level::err, "setting autoconnect settings refused: "));
    EXPECT_FALSE(log.contains("successfully"));
}

// Each of the statuses 0 to 4 is returned as the raw number and logged by its name.
TEST(WdsRequests, ConnectionStatusIsReadAndNamed)
{
    struct Case {
        int status;
        const char* text;
    } cases[] = {{0, "UNKNOWN"}, {1, "DISCONNECTED"}, {2, "CONNECTED"}, {3, "SUSPENDED"}, {4, "AUTHENTICATING"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakeQmiModem modem(json{{"connection", c.status}});
        LogCapture log;
        QMIDeviceCtl ctl(modem.devicePath());
        EXPECT_EQ(ctl.connectionStatus(), static_cast<uint32_t>(c.status));
        EXPECT_TRUE(log.contains(level::info, std::string("Connection status: '") + c.text + "'"));
    }
}

// Three different requests fail with code 3. Each getter then returns its zero value and logs its
// own error line.
TEST(WdsRequests, ErrorRepliesGiveTheZeroValue)
{
    FakeQmiModem modem(json{{"errors",
                             {{"WDS.GetPacketServiceStatus", 3},
                              {"WDS.GetAutoconnectSettings", 3},
                              {"WDS.GetCurrentSettings", 3}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_EQ(ctl.connectionStatus(), 0u);
    EXPECT_EQ(ctl.autoconnectSettings().status, 0u);
    EXPECT_EQ(ctl.currentSettings().ipv4Address, 0u);
    EXPECT_TRUE(log.contains(level::err, "packet service status result: "));
    EXPECT_TRUE(log.contains(level::err, "autoconnect settings result: "));
    EXPECT_TRUE(log.contains(level::err, "current settings result: "));
}

TEST(WdsRequests, CurrentSettingsKeepTheAddressesAsNumbers)
{
    // By the assertions below, TLV 0x2B carries the IP family, 0x1E the address, 0x21 the mask and
    // 0x20 the gateway, each written little-endian by Value.
    FakeQmiModem modem(json{{"replies",
                             {{"WDS.GetCurrentSettings",
                               {tlv(0x2B, Value().u8(4)), tlv(0x1E, Value().u32(0x0A000001)),
                                tlv(0x21, Value().u32(0xFFFFFF00)), tlv(0x20, Value().u32(0x0A0000FE))}}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto s = ctl.currentSettings();
    EXPECT_EQ(s.ipFamily, 4u);
    // 167772161 is 0x0A000001: the number is kept as the TLV held it, and only the debug log
    // writes it dotted, most significant byte first, as 10.0.0.1.
    EXPECT_EQ(s.ipv4Address, 167772161u);
    EXPECT_EQ(s.ipv4SubnetMask, 0xFFFFFF00u);
    EXPECT_EQ(s.ipv4Gateway, 0x0A0000FEu);
    EXPECT_TRUE(log.contains(level::debug, "Current settings ipv4: 10.0.0.1"));
    EXPECT_TRUE(log.contains(level::debug, "Current settings subnet mask: 255.255.255.0"));
    EXPECT_TRUE(log.contains(level::debug, "Current settings gateway: 10.0.0.254"));
}

TEST(WdsNames, CopyTheNameOrLeaveTheBufferForUnknownValues)
{
    char buf[32];
    // Zeroed so that a call which leaves the buffer alone reads back as the empty string. The
    // three calls share the buffer, so each one sees what the earlier ones left.
    std::memset(buf, 0, sizeof buf);
    EXPECT_STREQ(wds_autoconnect_setting_to_str(buf, 32, 7), "");
    EXPECT_STREQ(wds_autoconnect_setting_roaming_to_str(buf, 32, 2), "");
    // Unlike the two autoconnect names, an unknown connection status 9 is written out as UNKNOWN.
    EXPECT_STREQ(wds_connection_status_to_str(buf, 32, 9), "UNKNOWN");
}

// The two SIM entries come back in configuration order and are logged as slots numbered from 1.
// The primary GW index is expected as 0xFFFF and is logged in decimal as 65535.
TEST(UimRequests, CardStatusListsEveryCardInSlotOrder)
{
    FakeQmiModem modem(json{{"sims", {{{"state", 1}, {"upin", 0}}, {{"state", 2}, {"upin", 1}}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto status = ctl.getCardStatus();
    ASSERT_EQ(status.cards.size(), 2u);
    EXPECT_EQ(status.cards[0].cardState, 1u);
    EXPECT_EQ(status.cards[1].cardState, 2u);
    EXPECT_EQ(status.cards[1].upinState, 1u);
    EXPECT_EQ(status.indexGwPrimary, 0xFFFF);
    EXPECT_TRUE(log.contains(level::info, "Slot [1]: "));
    EXPECT_TRUE(log.contains(level::info, "Slot [2]: "));
    EXPECT_TRUE(log.contains(level::info, "\tCard state: 'error'"));
    EXPECT_TRUE(log.contains(level::debug, "\tPrimary GW: \t65535"));
}

// An empty SIM list and an error reply both give no cards. After the error, the primary GW index
// is 0, not the 0xFFFF of the successful reply above.
TEST(UimRequests, NoCardsGiveAnEmptyListAndAnErrorReplyTheZeroValue)
{
    {
        FakeQmiModem modem(json{{"sims", json::array()}});
        QMIDeviceCtl ctl(modem.devicePath());
        EXPECT_TRUE(ctl.getCardStatus().cards.empty());
    }
    FakeQmiModem modem(json{{"errors", {{"UIM.GetCardStatus", 3}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto status = ctl.getCardStatus();
    EXPECT_TRUE(status.cards.empty());
    EXPECT_EQ(status.indexGwPrimary, 0u);
    EXPECT_TRUE(log.contains(level::err, "UIM get card status: "));
}

// Each power request carries its slot as one byte in TLV 1: hex 02 for slot 2 and 01 for slot 1.
// With error 0x0E both calls return false and log a refusal.
TEST(UimRequests, PowerRequestsCarryTheSlotAndReportRefusals)
{
    {
        FakeQmiModem modem;
        LogCapture log;
        QMIDeviceCtl ctl(modem.devicePath());
        EXPECT_TRUE(ctl.uimPowerOffSim(2));
        EXPECT_TRUE(ctl.uimPowerOnSim(1));
        EXPECT_TRUE(log.contains(level::debug, "Successfully performed SIM power off"));
        EXPECT_TRUE(log.contains(level::debug, "Successfully performed SIM power on"));
        ASSERT_EQ(modem.requests("UIM.PowerOffSim").size(), 1u);
        EXPECT_EQ(modem.requests("UIM.PowerOffSim")[0]["tlvs"]["1"], "02");
        EXPECT_EQ(modem.requests("UIM.PowerOnSim")[0]["tlvs"]["1"], "01");
    }
    FakeQmiModem modem(json{{"errors", {{"UIM.PowerOnSim", 0x0E}, {"UIM.PowerOffSim", 0x0E}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_FALSE(ctl.uimPowerOnSim(1));
    EXPECT_FALSE(ctl.uimPowerOffSim(1));
    EXPECT_TRUE(log.contains(level::err, "UIM power on sim refused: "));
    EXPECT_TRUE(log.contains(level::err, "UIM power off sim refused: "));
}
