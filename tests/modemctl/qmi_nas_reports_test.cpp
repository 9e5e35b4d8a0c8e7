// sandbox: --tmpfs /sys/class
// Operator names, home network, cell location, RF bands, system information
// and radio preferences against the simulated modem.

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

const std::initializer_list<uint8_t> kHelloGsm7 = {0xC8, 0x32, 0x9B, 0xFD, 0x06};

}  // namespace

TEST(OperatorName, PlmnListKeepsTheMncAsReceivedAndShowsTwoDigitCodesShort)
{
    // Count 2, then per entry a six-character code, a 16-bit LAC range start and end, and an 8-bit
    // PNN record. The first entry's 1, 2, 3 and the second's 4, 5, 6 reappear in the log lines
    // below.
    FakeQmiModem modem(replies("NAS.GetOperatorName",
                               {tlv(0x11, Value().u16(2).text("26201F").u16(1).u16(2).u8(3).text("262001").u16(4).u16(5).u8(6))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto name = ctl.getOperatorName();
    ASSERT_EQ(name.plmnList.size(), 2u);
    EXPECT_EQ(name.plmnList[0].mcc, "262");
    // The stored MNC keeps the trailing F; only the log text drops it.
    EXPECT_EQ(name.plmnList[0].mnc, "01F");
    EXPECT_EQ(name.plmnList[1].mnc, "001");
    EXPECT_EQ(name.plmnList[1].pnnRecord, 6);
    // "26201F" prints as "262-01" followed by two spaces, and "262001" as "262-001" with one, so
    // the LAC column lines up for two- and three-digit codes.
    EXPECT_TRUE(log.contains(level::debug, "\tMCC/MNC: '262-01'  LAC Range: 1->2\tPNN Record: 3"));
    EXPECT_TRUE(log.contains(level::debug, "\tMCC/MNC: '262-001' LAC Range: 4->5\tPNN Record: 6"));
}

TEST(OperatorName, NamesAreDecodedByTheirEncoding)
{
    // Element 0x12 holds a count of 3, then per name an encoding, the country initials, the long
    // and short spare-bit counts, and two counted strings. Element 0x14 uses the same four-byte
    // header with a single long and short name.
    FakeQmiModem modem(replies(
        "NAS.GetOperatorName",
        {tlv(0x12, Value()
                       .u8(3)
                       .u8(0).u8(1).u8(0).u8(0).counted(kHelloGsm7).counted({0x1B})  // short: a lone escape
                       .u8(1).u8(0).u8(0).u8(0).counted({0x41, 0x00}).counted({0x42, 0x00})
                       // unknown encoding and country initials: numbers no enumeration holds
                       .u8(7).u8(9).u8(0).u8(0).counted({0x41}).counted({0x42})),
         tlv(0x14, Value().u8(0).u8(0).u8(1).u8(2).counted(kHelloGsm7).counted({}))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto name = ctl.getOperatorName();
    // Entry 0 uses encoding 0. Entry 1 uses encoding 1, whose two-byte little-endian units 0x41
    // 0x00 read as "A". Entry 2 has an encoding of 7 that no decoder handles, so its long name
    // comes out empty.
    ASSERT_EQ(name.plmnNames.size(), 3u);
    EXPECT_EQ(name.plmnNames[0].longName, "Hello");
    // A short name made only of an escape byte decodes to nothing rather than failing the whole
    // entry.
    EXPECT_EQ(name.plmnNames[0].shortName, "");
    EXPECT_EQ(name.plmnNames[1].longName, "A");
    EXPECT_EQ(name.plmnNames[1].shortName, "B");
    EXPECT_EQ(name.plmnNames[2].longName, "");
    // The raw encoding and country numbers are kept even when neither can be named.
    EXPECT_EQ(name.plmnNames[2].encoding, 7u);
    EXPECT_EQ(name.plmnNames[2].countryInitials, 9u);
    // Empty short names are left out of the debug line, and a country number with no name prints
    // as 'unknown'. Entries 0 and 1 are matched only up to the start of the country text.
    EXPECT_TRUE(log.contains(level::debug, "\t2: ''\t\tCountry: 'unknown'"));
    EXPECT_TRUE(log.contains(level::debug, "\t0: 'Hello'\t\tCountry: '"));
    EXPECT_TRUE(log.contains(level::debug, "\t1: 'A' ('B')\t\tCountry: '"));
    // The NITZ long name uses the same bytes and encoding 0 as entry 0, and its empty counted
    // short name gives an empty string. The spare-bit counts come from the third and fourth header
    // bytes.
    EXPECT_EQ(name.nitzLongName, "Hello");
    EXPECT_EQ(name.nitzShortName, "");
    EXPECT_EQ(name.nitzLongNameSpareBits, 1u);
    EXPECT_EQ(name.nitzShortNameSpareBits, 2u);
}

TEST(OperatorName, ReplyWithOnlyTheProviderNameChangesOnlyThat)
{
    // Element 0x10 alone: a display-condition byte of 1, then the counted name.
    FakeQmiModem modem(replies("NAS.GetOperatorName", {tlv(0x10, Value().u8(0x01).counted("Provider"))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto name = ctl.getOperatorName();
    EXPECT_EQ(name.serviceProviderName, "Provider");
    EXPECT_EQ(name.displayCondition, 1u);
    // Fields whose elements are absent keep their empty defaults instead of failing the call.
    EXPECT_TRUE(name.plmnList.empty() && name.plmnNames.empty());
    EXPECT_EQ(name.operatorName, "");
    EXPECT_TRUE(log.contains(level::debug, "\tName             : 'Provider'"));
}

TEST(HomeNetwork, DescriptionsAreDecodedAndUndecodableOnesEmpty)
{
    // Element 0x01 carries MCC 262, MNC 1 and a counted description, and 0x10 the SID and NID.
    // Element 0x11 carries a 3GPP2 MCC and MNC, a byte not checked here, the encoding byte 4 and a
    // counted description.
    FakeQmiModem modem(replies("NAS.GetHomeNetwork",
                               {tlv(0x01, Value().u16(262).u16(1).counted("Home")), tlv(0x10, Value().u16(5).u16(6)),
                                tlv(0x11, Value().u16(310).u16(260).u8(1).u8(4).counted({0x41, 0x00, 0x42}))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto home = ctl.getHomeNetwork();
    EXPECT_EQ(home.mcc, 262);
    EXPECT_EQ(home.mnc, 1);
    EXPECT_EQ(home.description, "Home");
    EXPECT_EQ(home.sid, 5);
    EXPECT_EQ(home.nid, 6);
    EXPECT_EQ(home.mcc3gpp2, 310);
    EXPECT_EQ(home.descriptionEncoding3gpp2, 4u);
    EXPECT_EQ(home.description3gpp2, "");  // odd-length UCS-2
    // An undecodable description does not fail the call; the success line is still logged at info
    // level.
    EXPECT_TRUE(log.contains(level::info, "Successfully got home network:"));
}

TEST(CellLocation, GeranCellsWithAndWithoutIdentity)
{
    // The serving cell is a 32-bit cell ID, three PLMN bytes, two 16-bit values (LAC 100, then
    // 20), a byte, a 32-bit timing advance and a 16-bit RX level. Then comes a count of 3 cells,
    // each laid out the same way but without the timing advance.
    FakeQmiModem modem(replies(
        "NAS.GetCellLocationInfo",
        {tlv(0x10, Value()
                       .u32(0xFFFFFFFF).bytes({0x62, 0xF2, 0x10}).u16(100).u16(20).u8(5).u32(13).u16(0)
                       .u8(3)
                       .u32(77).bytes({0x21, 0x43, 0x65}).u16(1).u16(2).u8(3).u16(62)
                       .u32(0xFFFFFFFF).bytes({0x62, 0xF2, 0x10}).u16(1).u16(2).u8(3).u16(63)
                       .u32(78).bytes({0xBA, 0xDC, 0xFE}).u16(1).u16(2).u8(3).u16(64))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto info = ctl.getCellLocationInfo();
    // A cell ID of 0xFFFFFFFF is kept as received but empties the PLMN. These PLMN bytes are the
    // same ones that give "26201" in the LTE test.
    EXPECT_EQ(info.geran.cellId, 0xFFFFFFFFu);
    EXPECT_EQ(info.geran.plmn, "");
    // The LAC is stored even though the log prints it as unavailable because of the cell ID.
    EXPECT_EQ(info.geran.lac, 100);
    EXPECT_EQ(info.geran.timingAdvance, 13u);
    ASSERT_EQ(info.geran.cells.size(), 3u);
    // PLMN bytes are read low nibble first, so 0x21, 0x43, 0x65 give 1, 2, 3, 4, 5, 6.
    EXPECT_EQ(info.geran.cells[0].plmn, "123456");
    EXPECT_EQ(info.geran.cells[1].plmn, "");  // no identity: no PLMN, not the previous cell's
    // Nibbles 10 to 14 map to '*', '#', 'a', 'b', 'c', as 0xBA, 0xDC, 0xFE show.
    EXPECT_EQ(info.geran.cells[2].plmn, "*#abc");  // nibble 15 adds nothing
    EXPECT_EQ(info.geran.cells[2].rxLevel, 64);
    // RX level 0 prints as below -110 dBm, 62 as between -49 and -48 dBm, 63 as above -48 dBm and
    // 64 as invalid. A timing advance of 13 bit periods prints as 48 microseconds.
    for (const char* line : {"\tCell ID: 'unavailable'", "\tPLMN: 'unavailable'", "\tLocation Area Code: 'unavailable'",
                             "\tTiming Advance: '13' bit periods ('48.000000' us)", "\tRX Level: -110 dBm > level ('0')",
                             "\t\tRX Level: -49 dBm > level > -48 dBm ('62')", "\t\tRX Level: level > -48 dBm ('63')",
                             "\tRX Level: invalid ('64')"})
        EXPECT_TRUE(log.contains(level::debug, line)) << line;
}

TEST(CellLocation, CdmaPositionIsSigned)
{
    // Four 16-bit values come first, then a signed 32-bit latitude and longitude. Since 14400
    // gives 1.0, the scale is 14400 units per degree.
    FakeQmiModem modem(replies("NAS.GetCellLocationInfo",
                               {tlv(0x12, Value().u16(1).u16(2).u16(3).u16(4).i32(14400).i32(-14400))}));
    QMIDeviceCtl ctl(modem.devicePath());
    const auto info = ctl.getCellLocationInfo();
    EXPECT_DOUBLE_EQ(info.cdma.latitude, 1.0);
    EXPECT_DOUBLE_EQ(info.cdma.longitude, -1.0);  // west of Greenwich, not 1.19 million degrees east
    // The fourth 16-bit value is taken as the reference PN.
    EXPECT_EQ(info.cdma.referencePn, 4);
}

TEST(CellLocation, LteServingCellThresholdsAndLevelsOnlyWhileIdle)
{
    // The same reply runs once with the leading idle flag cleared and once with it set; only the
    // idle-dependent results may differ.
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle);
        // Element 0x13 carries the idle flag, PLMN bytes, TAC 4660, a 32-bit cell ID, EARFCN 1300,
        // a 16-bit value and four bytes led by the reselection priority. It ends with a count of 1
        // cell: a 16-bit ID and four signed 16-bit readings, the second being RSRP in tenths.
        // Element 0x2F carries PLMN bytes, a three-byte TAC, a 64-bit global cell ID, a 16-bit
        // value and three signed readings.
        FakeQmiModem modem(replies(
            "NAS.GetCellLocationInfo",
            {tlv(0x13, Value().u8(idle).bytes({0x62, 0xF2, 0x10}).u16(4660).u32(1).u16(1300).u16(7).u8(1).u8(2).u8(3).u8(4)
                           .u8(1).u16(9).i16(-105).i16(-950).i16(-600).i16(-20)),
             tlv(0x2F, Value().bytes({0x62, 0xF2, 0x10}).bytes({0x01, 0x02, 0x03}).u64(99).u16(5).i16(-110).i16(-900).i16(155))}));
        LogCapture log;
        QMIDeviceCtl ctl(modem.devicePath());
        const auto info = ctl.getCellLocationInfo();
        EXPECT_EQ(info.intrafrequencyLte.plmn, "26201");
        EXPECT_EQ(info.intrafrequencyLte.earfcn, 1300);
        ASSERT_EQ(info.intrafrequencyLte.cells.size(), 1u);
        // -950 tenths of a dBm gives -95.0.
        EXPECT_DOUBLE_EQ(info.intrafrequencyLte.cells[0].rsrp, -95.0);
        // The last reading of each cell is stored only when the idle flag is set; otherwise the
        // optional stays empty.
        EXPECT_EQ(info.intrafrequencyLte.cells[0].cellSelectionRxLevel.has_value(), idle);
        // The reselection priority, the first of the four bytes, is logged only while idle.
        EXPECT_EQ(log.contains(level::debug, "\tCell Reselection Priority: '1'"), idle);
        // The log names the band from the EARFCN: 1300 is reported as E-UTRA band 3.
        EXPECT_TRUE(log.contains(level::debug, "\tEUTRA Absolute RF Channel Number: '1300' (E-UTRA band 3: 1800+)"));
        // The three TAC bytes are read big-endian: 1*65536 + 2*256 + 3 = 66051.
        EXPECT_EQ(info.nr5g.tac, 66051u);
        EXPECT_EQ(info.nr5g.globalCellId, 99u);
        // The last 5G reading, 155, is in tenths, giving 15.5.
        EXPECT_DOUBLE_EQ(info.nr5g.snr, 15.5);
    }
}

TEST(CellLocation, ReplyWithOnlyTheResultLeavesTheZeroValue)
{
    // An empty element array leaves a reply holding only its result.
    FakeQmiModem modem(replies("NAS.GetCellLocationInfo", json::array()));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto info = ctl.getCellLocationInfo();
    // With no elements the record stays zero-initialised, and the call still counts as a success.
    EXPECT_EQ(info.geran.cellId, 0u);
    EXPECT_TRUE(info.geran.cells.empty());
    EXPECT_EQ(info.nr5g.tac, 0u);
    EXPECT_TRUE(log.contains(level::info, "Successfully got cell location info"));
}

TEST(RfBandInfo, ListsInReplyOrderWithLibqmiTexts)
{
    // Element 0x01 is count 2, then per band an interface byte, a 16-bit band class and a 16-bit
    // channel. Element 0x11 is the same with a 32-bit channel, and 0x12 is a count, an interface
    // byte and a 32-bit bandwidth.
    FakeQmiModem modem(replies("NAS.GetRfBandInformation",
                               {tlv(0x01, Value().u8(2).u8(8).u16(120).u16(300).u8(5).u16(0).u16(10700)),
                                tlv(0x11, Value().u8(1).u8(8).u16(120).u32(300)),
                                tlv(0x12, Value().u8(1).u8(8).u32(5))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto rf = ctl.getRfBandInfo();
    ASSERT_EQ(rf.bands.size(), 2u);
    // Bands keep reply order: interface 8 first, then 5.
    EXPECT_EQ(rf.bands[0].radioInterface, 8);
    EXPECT_EQ(rf.bands[0].activeChannel, 300);
    // Interface 8 is named "lte" and 5 "umts". Band class names are compared against libqmi's own
    // string function, so the test follows whatever libqmi reports.
    EXPECT_EQ(rf.bands[0].radioInterfaceName, "lte");
    EXPECT_EQ(rf.bands[0].activeBandClassName, qmi_nas_active_band_get_string(static_cast<QmiNasActiveBand>(120)));
    EXPECT_EQ(rf.bands[1].radioInterfaceName, "umts");
    ASSERT_EQ(rf.extendedBands.size(), 1u);
    EXPECT_EQ(rf.extendedBands[0].activeChannel, 300u);
    ASSERT_EQ(rf.bandwidths.size(), 1u);
    EXPECT_EQ(rf.bandwidths[0].bandwidth, 5u);
}

// Values from a newer modem that libqmi has no name for read "unknown", in
// the record and in the report.
TEST(RfBandInfo, ValuesLibqmiCannotNameReadUnknown)
{
    FakeQmiModem modem(replies("NAS.GetRfBandInformation",
                               {tlv(0x01, Value().u8(1).u8(0x7E).u16(0xFFEE).u16(300)),
                                tlv(0x11, Value().u8(1).u8(0x7E).u16(0xFFEE).u32(300)),
                                tlv(0x12, Value().u8(1).u8(0x7E).u32(0xEE))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto rf = ctl.getRfBandInfo();
    ASSERT_EQ(rf.bands.size(), 1u);
    // The raw 0x7E is kept next to the "unknown" name.
    EXPECT_EQ(rf.bands[0].radioInterface, 0x7E);
    EXPECT_EQ(rf.bands[0].radioInterfaceName, "unknown");
    EXPECT_EQ(rf.bands[0].activeBandClassName, "unknown");
    ASSERT_EQ(rf.extendedBands.size(), 1u);
    EXPECT_EQ(rf.extendedBands[0].radioInterfaceName, "unknown");
    EXPECT_EQ(rf.extendedBands[0].activeBandClassName, "unknown");
    ASSERT_EQ(rf.bandwidths.size(), 1u);
    EXPECT_EQ(rf.bandwidths[0].radioInterfaceName, "unknown");
    EXPECT_EQ(rf.bandwidths[0].bandwidthName, "unknown");
    // On failure the captured log texts are printed to show what was logged instead.
    EXPECT_TRUE(log.contains(level::debug, "\tRadio Interface:   'unknown'")) << testing::PrintToString(log.texts());
}

TEST(RfBandInfo, MissingBandListGivesAnEmptyRecord)
{
    // Only the extended element is sent, without the 0x01 list.
    FakeQmiModem modem(replies("NAS.GetRfBandInformation", {tlv(0x11, Value().u8(1).u8(8).u16(120).u32(300))}));
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    const auto rf = ctl.getRfBandInfo();
    // The extended element in the reply is dropped too: the whole record stays empty once the
    // reply is refused.
    EXPECT_TRUE(rf.bands.empty() && rf.extendedBands.empty() && rf.bandwidths.empty());
    // libqmi itself refuses a reply without its mandatory band list.
    EXPECT_TRUE(log.contains(level::err, "error: operation failed: ")) << testing::PrintToString(log.texts());
}

TEST(SystemInfo, SectionsPrintOnlyWithTheirServiceStatus)
{
    // Element 0x17 holds validity-flagged fields: domain 3, LAC 4660, cell ID 77, and an MCC and
    // MNC. Element 0x50 holds three bytes.
    FakeQmiModem modem(replies(
        "NAS.GetSystemInfo",
        {tlv(0x12, Value().u8(2).u8(2).u8(1)),  // GSM service: available, preferred data path
         tlv(0x17, Value().u8(1).u8(3).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(1).u16(4660).u8(1).u32(77).u8(0).u8(0).u8(0)
                       .u8(1).text("262").bytes({'0', '1', 0xFF}).u8(0).u8(0).u8(0).u8(0)),
         tlv(0x19, Value().u8(1).u8(3).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u16(0).u8(0).u32(0).u8(0).u8(0).u8(0)
                       .u8(0).text("000").text("000").u8(1).u16(99)),  // LTE info without its status: no section
         tlv(0x50, Value().bytes({0, 1, 2}))}));
    QMIDeviceCtl ctl(modem.devicePath());
    // The system information report goes to standard output, not the log, so it is captured there.
    testing::internal::CaptureStdout();
    ctl.getSystemInfo();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\tGSM service:\n\t\tStatus: '"), std::string::npos) << out;
    // Domain value 3 prints as 'cs-ps'.
    EXPECT_NE(out.find("\t\tDomain: 'cs-ps'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\t\tLocation Area Code: '4660'\n\t\tCell ID: '77'\n"), std::string::npos) << out;
    // The three MNC bytes '0', '1', 0xFF print as "01"; the 0xFF byte adds nothing.
    EXPECT_NE(out.find("\t\tMCC: '262'\n\t\tMNC: '01'\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("LTE service"), std::string::npos) << out;
    // TAC 99 from the LTE element never prints because its section needs the status element.
    EXPECT_EQ(out.find("Tracking Area Code: '99'"), std::string::npos) << out;
    // The bytes 0, 1, 2 are read big-endian: 1*256 + 2 = 258.
    EXPECT_NE(out.find("\t5GNR Tracking Area Code: '258'\n"), std::string::npos) << out;
}

TEST(SystemSelectionPreference, ReportListsBandsAndAcquisitionOrder)
{
    // Element 0x10 is emergency mode 0, 0x23 is four 64-bit band masks, and 0x1C is a count of 2
    // followed by interface bytes 8 and 4.
    FakeQmiModem modem(replies("NAS.GetSystemSelectionPreference",
                               {tlv(0x10, Value().u8(0)), tlv(0x23, Value().u64(1).u64(0).u64(4).u64(0)),
                                tlv(0x1C, Value().u8(2).u8(8).u8(4))}));
    QMIDeviceCtl ctl(modem.devicePath());
    testing::internal::CaptureStdout();
    ctl.getSystemSelectionPreference();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\tEmergency mode: 'no'\n"), std::string::npos) << out;
    // Each set bit prints as its bit position across the four words plus one. Bit 0 of the first
    // word gives 1, and the value 4 in the third word is bit 2 there: 2*64 + 2 + 1 = 131.
    EXPECT_NE(out.find("\tLTE band preference (extended): '1, 131'\n"), std::string::npos) << out;
    // Acquisition order keeps reply order; 8 prints as lte and 4 as gsm.
    EXPECT_NE(out.find("\tAcquisition order preference: 'lte, gsm'\n"), std::string::npos) << out;
}

TEST(SystemSelectionPreference, SettingSendsTheModeAndReportsRefusal)
{
    {
        // A modem built with no configuration is enough for the set call to succeed.
        FakeQmiModem modem;
        QMIDeviceCtl ctl(modem.devicePath());
        EXPECT_TRUE(ctl.setSystemSelectionPreference(QMI_NAS_RAT_MODE_PREFERENCE_LTE));
        // The fake records each request it receives, so the test can check that exactly one was
        // sent and what it carried.
        const auto sent = modem.requests("NAS.SetSystemSelectionPreference");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["tlvs"]["17"], "1000");  // mode preference, LTE
    }
    // This request is answered with error code 0x0E; the setter must return false and write its
    // message to standard error.
    FakeQmiModem modem(json{{"errors", {{"NAS.SetSystemSelectionPreference", 0x0E}}}});
    QMIDeviceCtl ctl(modem.devicePath());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ctl.setSystemSelectionPreference(QMI_NAS_RAT_MODE_PREFERENCE_LTE));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: couldn't set system_selection preference: "), std::string::npos) << err;
}

TEST(TechnologyPreference, ReplyFillsTheRecordAndTheReport)
{
    // Element 0x01 is active mask 0x10 and a duration byte 0. Element 0x10 is a persistent mask of
    // 0x10, and its presence sets persistentValid.
    FakeQmiModem modem(replies("NAS.GetTechnologyPreference", {tlv(0x01, Value().u16(0x10).u8(0)), tlv(0x10, Value().u16(0x10))}));
    QMIDeviceCtl ctl(modem.devicePath());
    testing::internal::CaptureStdout();
    const auto pref = ctl.getTechnologyPreference();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pref.activeMask, 0x10u);
    EXPECT_TRUE(pref.persistentValid);
    EXPECT_EQ(pref.persistentMask, 0x10u);
    // The report goes to standard output and reuses the record's activeText, so the test does not
    // depend on the mask's printed name.
    EXPECT_NE(out.find("Successfully got technology preference\n\tActive: '" + pref.activeText + "', duration: '"),
              std::string::npos)
        << out;
}

TEST(NasReports, ErrorRepliesLeaveTheZeroValues)
{
    // Every NAS query used below is answered with the same error code.
    FakeQmiModem modem(json{{"errors",
                             {{"NAS.GetOperatorName", 0x0E},
                              {"NAS.GetHomeNetwork", 0x0E},
                              {"NAS.GetCellLocationInfo", 0x0E},
                              {"NAS.GetRfBandInformation", 0x0E},
                              {"NAS.GetSignalInfo", 0x0E},
                              {"NAS.GetTechnologyPreference", 0x0E}}}});
    LogCapture log;
    QMIDeviceCtl ctl(modem.devicePath());
    // Each getter still returns its default-valued record rather than throwing.
    EXPECT_TRUE(ctl.getOperatorName().plmnList.empty());
    EXPECT_EQ(ctl.getHomeNetwork().mcc, 0);
    EXPECT_EQ(ctl.getCellLocationInfo().geran.cellId, 0u);
    EXPECT_TRUE(ctl.getRfBandInfo().bands.empty());
    EXPECT_FALSE(ctl.getSignalInfo().lte);
    // Technology preference reports its error on standard error, while the others use the log, so
    // only that call is captured.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ctl.getTechnologyPreference().activeMask, 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"error: couldn't get operator name data: ", "error: couldn't get home network: ",
                             "error: couldn't get cell location info: ", "error: couldn't get signal info: ",
                             // libqmi asks for the band list even in an error reply
                             "error: operation failed: "})
        EXPECT_TRUE(log.contains(level::err, line)) << line;
    EXPECT_NE(err.find("error: couldn't get technology preference: "), std::string::npos) << err;
}
