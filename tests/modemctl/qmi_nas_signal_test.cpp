// sandbox: --tmpfs /sys/class
// Serving system, signal strength and signal info against the simulated modem.

#include <gtest/gtest.h>

#include "fake_qmi_modem.h"
#include "log_capture.h"
#include "qmi_reply.h"
#include "tarvex/qmi_device_ctl.h"

using nlohmann::json;
using qmitest::replies;
using qmitest::tlv;
using qmitest::Value;
using testsupport::FakeQmiModem;
using testsupport::LogCapture;
using tarvex::level;

namespace {

// The log lines at `lvl` from the first one containing `from` on.
std::vector<std::string> linesFrom(const LogCapture& log, level lvl, const std::string& from)
{
    std::vector<std::string> out;
    bool on = false;
    for (const auto& l : log.lines()) {
        // The first line containing the marker turns collection on for the rest of the log,
        // whatever that line's level; an absent marker gives an empty result.
        on = on || l.text.find(from) != std::string::npos;
        // Once on, lines are filtered only by level, so the marker line itself is kept only if it
        // was logged at lvl.
        if (on && l.lvl == lvl)
            out.push_back(l.text);
    }
    return out;
}

}  // namespace

TEST(ServingSystem, RegistrationStateIsWhatTheModemSays)
{
    // Registration values 1 to 3 pass through unchanged. With only the registration configured,
    // both attach states read 1 and the selected network reads 2.
    for (int state : {1, 2, 3}) {
        SCOPED_TRACE(state);
        FakeQmiModem modem(json{{"registration", state}});
        QMIDeviceCtl ctl(modem.devicePath());
        const auto ss = ctl.getServingSystem();
        EXPECT_EQ(ss.registrationState, static_cast<uint32_t>(state));
        EXPECT_EQ(ss.csAttachState, 1u);
        EXPECT_EQ(ss.psAttachState, 1u);
        EXPECT_EQ(ss.selectedNetwork, 2u);
    }
}

TEST(ServingSystem, MandatoryElementAloneLogsTheSummaryAndOneLinePerRadio)
{
    struct Case {
        std::vector<int> radios;
        std::vector<std::string> lines;
    } cases[] = {
        {{8, 5}, {"\tRadio interfaces: '2'", "\t\t[0]: 'lte'", "\t\t[1]: 'umts'"}},
        {{}, {"\tRadio interfaces: '0'"}},
    };
    for (const Case& c : cases) {
        FakeQmiModem modem(json{{"radio_interfaces", c.radios}});
        LogCapture log;
        QMIDeviceCtl ctl(modem.devicePath());
        ctl.getServingSystem();
        const auto info = linesFrom(log, level::info, "Successfully got serving system:");
        // Expected entries are the header, one multi-line summary ending with the radio count,
        // then one line per radio: 2 + 2 for LTE and UMTS, or 2 for none.
        ASSERT_EQ(info.size(), 2 + c.radios.size());
        // The header is prefixed with the device path in brackets.
        EXPECT_EQ(info[0], "[" + modem.devicePath() + "] Successfully got serving system:");
        // The radio-count line is the last line of the summary entry rather than a separate log
        // entry, so it is appended to info[1].
        EXPECT_EQ(info[1],
                  "\tRegistration state: 'registered'\n\tCS: 'attached'\n\tPS: 'attached'\n\tSelected network: "
                  "'3gpp'\n" + c.lines[0]);
        for (size_t i = 1; i < c.lines.size(); ++i)
            EXPECT_EQ(info[1 + i], c.lines[i]);
    }
}

TEST(ServingSystem, OptionalElementsAreLoggedInTheirUnits)
{
    // Element 0x01 repeats the mandatory fields with one radio, 8. Element 0x14 is a 16-bit value
    // and a signed latitude and longitude, 0x17 is three bytes, 0x1A is a signed byte, and 0x12 is
    // MCC, MNC and a counted description.
    FakeQmiModem modem(replies("NAS.GetServingSystem",
                               {tlv(0x01, Value().bytes({1, 1, 1, 2, 1, 8})),
                                tlv(0x14, Value().u16(7).i32(3600).i32(-3600)),
                                tlv(0x17, Value().u8(18).i8(3).u8(1)), tlv(0x1A, Value().i8(-20)),
                                tlv(0x12, Value().u16(262).u16(1).counted("Telekom"))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_EQ(ctl.getServingSystem().registrationState, 1u);
    // Coordinates use 14400 units per degree: 3600 gives 0.25 and -3600 gives -0.25.
    EXPECT_TRUE(log.contains(level::info, "\t\tLatitude: '0.250000'\u00ba\n\t\tLongitude: '-0.250000'\u00ba"));
    // The 3GPP offset counts quarter hours: -20 * 15 = -300 minutes.
    EXPECT_TRUE(log.contains(level::info, "\t3GPP time zone offset: '-300' minutes"));
    // The second byte of 0x17 counts half hours (3 * 30 = 90 minutes), and the third byte, 1,
    // prints as daylight saving 'yes'.
    EXPECT_TRUE(log.contains(level::info, "\t\tLocal time offset: '90' minutes\n\t\tDaylight saving time: 'yes'"));
    // The MNC prints as the plain number 1, without padding.
    EXPECT_TRUE(log.contains(level::info, "\tCurrent PLMN:\n\t\tMCC: '262'\n\t\tMNC: '1'\n\t\tDescription: 'Telekom'"));
}

TEST(ServingSystem, ErrorReplyGoesToStandardErrorAndGivesZeros)
{
    FakeQmiModem modem(json{{"errors", {{"NAS.GetServingSystem", 0x0E}}}});
    QMIDeviceCtl ctl(modem.devicePath());
    // This getter reports its error on standard error rather than through the log.
    testing::internal::CaptureStderr();
    const auto ss = ctl.getServingSystem();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ss.registrationState, 0u);
    EXPECT_EQ(ss.selectedNetwork, 0u);
    EXPECT_NE(err.find("error: couldn't get serving system: "), std::string::npos) << err;
}

TEST(SignalStrength, MandatoryElementAlone)
{
    // Only the strength and radio are configured, so none of the optional readings or lists
    // appear.
    FakeQmiModem modem(json{{"signal", {{"strength", -71}, {"radio", 8}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto s = ctl.getSignalStrength();
    EXPECT_EQ(s.radioInterface, 8);
    EXPECT_EQ(s.strength, -71);
    EXPECT_FALSE(s.io || s.sinr || s.rsrq || s.lteSnr || s.lteRsrp);
    EXPECT_TRUE(s.strengthList.empty() && s.rssiList.empty() && s.ecioList.empty());
    // Nothing beyond the header, the "Current:" line and one line for the mandatory reading is
    // logged.
    EXPECT_EQ(linesFrom(log, level::info, "Successfully got signal strength"),
              (std::vector<std::string>{"[" + modem.devicePath() + "] Successfully got signal strength", "Current:",
                                        "\tNetwork 'lte': '-71 dBm'"}));
}

TEST(SignalStrength, OptionalReadingsAndListsInTheirUnits)
{
    // Each list element holds a 16-bit count of 1, the value and an interface byte; every other
    // element is a single reading.
    FakeQmiModem modem(replies("NAS.GetSignalStrength",
                               {tlv(0x01, Value().i8(-80).u8(5)),
                                tlv(0x10, Value().u16(1).i8(-90).u8(4)),
                                tlv(0x11, Value().u16(1).u8(70).u8(8)),
                                tlv(0x12, Value().u16(1).u8(10).u8(5)),
                                tlv(0x13, Value().i32(-95)),
                                tlv(0x14, Value().u8(8)),
                                tlv(0x16, Value().i8(-11).u8(8)),
                                tlv(0x17, Value().i16(123)),
                                tlv(0x18, Value().i16(-101))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto s = ctl.getSignalStrength();
    // The interface comes from the second byte of 0x01.
    EXPECT_EQ(s.radioInterface, 5);
    ASSERT_EQ(s.strengthList.size(), 1u);
    EXPECT_EQ(s.strengthList[0].strength, -90);
    ASSERT_EQ(s.rssiList.size(), 1u);
    EXPECT_EQ(s.rssiList[0].rssi, 70);  // the magnitude, as reported
    // The RSSI list stores the magnitude and the log prints it negated.
    EXPECT_TRUE(log.contains(level::debug, "\tNetwork 'lte': '-70 dBm'"));
    ASSERT_EQ(s.ecioList.size(), 1u);
    // ECIO is in half-decibel steps and negated: 10 gives -10 / 2 = -5.0.
    EXPECT_DOUBLE_EQ(s.ecioList[0].ecio, -5.0);
    EXPECT_TRUE(log.contains(level::debug, "\tNetwork 'umts': '-5.0 dBm'"));
    EXPECT_EQ(s.io, -95);
    EXPECT_EQ(s.sinr, 8.0);  // the level itself, not decibels
    // SINR level 8 prints as 9.0 dB.
    EXPECT_TRUE(log.contains(level::debug, "SINR (8): '9.0 dB'"));
    EXPECT_EQ(s.rsrq, -11);
    // 123 tenths gives 12.3.
    EXPECT_DOUBLE_EQ(*s.lteSnr, 12.3);
    EXPECT_EQ(s.lteRsrp, -101);
    EXPECT_TRUE(log.contains(level::debug, "\tNetwork 'lte': '-101 dBm'"));
}

TEST(SignalStrength, SinrLevelBeyondTheTableIsKeptButNotConverted)
{
    // Level 9 is past the last level the conversion knows.
    FakeQmiModem modem(replies("NAS.GetSignalStrength", {tlv(0x01, Value().i8(-80).u8(4)), tlv(0x14, Value().u8(9))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    EXPECT_EQ(ctl.getSignalStrength().sinr, 9.0);
    // No decibel value is printed for level 9, yet the stored field still holds 9.
    EXPECT_TRUE(log.contains(level::debug, "SINR (9): N/A'"));
}

TEST(SignalStrength, ErrorReplyGivesTheInitialRecord)
{
    FakeQmiModem modem(json{{"errors", {{"NAS.GetSignalStrength", 0x0E}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto s = ctl.getSignalStrength();
    // -1 and -128 are the record's starting values, left as they are when the query fails. This
    // error goes to the log rather than to standard error.
    EXPECT_EQ(s.radioInterface, -1);
    EXPECT_EQ(s.strength, -128);
    EXPECT_TRUE(log.contains(level::err, "error: couldn't get signal strength: "));
}

TEST(SignalInfo, BlocksPerTechnologyInTheirUnits)
{
    // Elements 0x10, 0x11, 0x12, 0x14, and 0x17 with 0x18 fill the CDMA, HDR, GSM, LTE and 5G
    // blocks; no WCDMA or TDMA element is sent.
    FakeQmiModem modem(replies("NAS.GetSignalInfo",
                               {tlv(0x10, Value().i8(-70).i16(10)),
                                tlv(0x11, Value().i8(-75).i16(4).u8(5).i32(-90)),
                                tlv(0x12, Value().i8(-80)),
                                tlv(0x14, Value().i8(-60).i8(-10).i16(-90).i16(123)),
                                tlv(0x17, Value().i16(-32768).i16(-32768)),
                                tlv(0x18, Value().i16(-12))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto s = ctl.getSignalInfo();
    ASSERT_TRUE(s.cdma && s.hdr && s.gsm && s.lte && s.nr5g);
    // ECIO 10 in half-decibel steps, negated, gives -5.0.
    EXPECT_DOUBLE_EQ(s.cdma->ecio, -5.0);
    // Here the SINR level is converted, 5 giving 1.0 dB, whereas signal strength stores the level
    // itself.
    EXPECT_DOUBLE_EQ(s.hdr->sinr, 1.0);
    EXPECT_EQ(s.hdr->io, -90);
    EXPECT_EQ(s.gsm->rssi, -80);
    // LTE SNR of 123 tenths gives 12.3 dB.
    EXPECT_DOUBLE_EQ(s.lte->snr, 12.3);
    EXPECT_EQ(s.lte->rsrp, -90);
    EXPECT_FALSE(s.wcdma || s.tdma);
    // "Not available" is shown as such but stored as it came.
    EXPECT_EQ(s.nr5g->rsrp, -32768);
    // The SNR is still scaled by tenths: -32768 becomes -3276.8.
    EXPECT_DOUBLE_EQ(s.nr5g->snr, -3276.8);
    // The 0x18 RSRQ is added to the 5G block that 0x17 created.
    EXPECT_EQ(s.nr5g->rsrq, -12);
    EXPECT_TRUE(log.contains(level::info, "\tRSRP: 'n/a'"));
    EXPECT_TRUE(log.contains(level::info, "\tSNR: 'n/a'"));
    EXPECT_TRUE(log.contains(level::info, "\tSNR: '12.3 dB'"));
    EXPECT_TRUE(log.contains(level::info, "\tSINR (5): '1.0 dB'"));
}

TEST(SignalInfo, ExtendedElementsWithoutTheirBlockStoreNothing)
{
    // Element 0x11 carries SINR level 12, 0x16 carries four 32-bit readings with no TDMA block,
    // and 0x18 carries an RSRQ with no 5G block.
    FakeQmiModem modem(replies("NAS.GetSignalInfo", {tlv(0x11, Value().i8(-75).i16(4).u8(12).i32(-90)),
                                                     tlv(0x16, Value().i32(-1).i32(-2).i32(-3).i32(-4)),
                                                     tlv(0x18, Value().i16(-12))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto s = ctl.getSignalInfo();
    EXPECT_FALSE(s.tdma);
    // Extended elements are logged but never create their blocks.
    EXPECT_FALSE(s.nr5g);
    ASSERT_TRUE(s.hdr);
    EXPECT_DOUBLE_EQ(s.hdr->sinr, 0.0);  // level 12 has no decibel value
    // Level 12 prints as N/A.
    EXPECT_TRUE(log.contains(level::info, "\tSINR (12): N/A'"));
    // Each reading without its block is still logged with its unit.
    for (const char* line : {"\tRSSI: '-1 dB'", "\tRSCP: '-2 dBm'", "\tECIO: '-3 dBm'", "\tSINR: '-4 dB'", "\tRSRQ: '-12 dB'"})
        EXPECT_TRUE(log.contains(level::info, line)) << line;
}
