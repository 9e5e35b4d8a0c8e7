// The PDU codec on hand-made messages: field decoding, the limits every field
// is checked against, and the encoder's refusals. Messages from an independent
// encoder are in pdu_interop_test.cpp.

#include "pdu_codec.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// SMSC +31624000000, from +31641600986, 2002-08-26 19:37:41, 7-bit "How are you?".
constexpr const char* kDeliver7bit = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";

// The decoder returns PDU_OK and fills each text field as a C string, with the time stamp as
// "YYYY/MM/DD hh:mm:ss".
TEST(PduDeliver, DecodesEveryFieldOfAReceivedMessage)
{
    SmsDeliverInfo info{};
    ASSERT_EQ(pdu_decode_deliver(kDeliver7bit, &info), PDU_OK);
    EXPECT_STREQ(info.smsc, "+31624000000");
    EXPECT_STREQ(info.sender, "+31641600986");
    EXPECT_STREQ(info.time, "2002/08/26 19:37:41");
    EXPECT_STREQ(info.message, "How are you?");
    // DCS 0 is the GSM 7-bit default alphabet, and udl counts septets: 12, one for each character
    // of "How are you?".
    EXPECT_EQ(info.dcs, 0);
    EXPECT_EQ(info.udl, 12);
}

TEST(PduDeliver, RefusesEveryCutOfAMessage)
{
    const std::string full = kDeliver7bit;
    // Every prefix, from the empty string up to one character short, must fail with a negative
    // code.
    for (std::size_t len = 0; len < full.size(); ++len) {
        SmsDeliverInfo info{};
        EXPECT_LT(pdu_decode_deliver(full.substr(0, len).c_str(), &info), 0) << "cut at " << len;
        // The message must also stay empty, so no partial text is written before the failure is
        // found.
        EXPECT_STREQ(info.message, "") << "cut at " << len;
    }
}

TEST(PduDeliver, RefusesMalformedFields)
{
    struct Case {
        const char* pdu;
        int result;
        const char* why;
    };
    // Each case breaks one field or builds a short PDU, and the expected code names the check that
    // refuses it; 161 septets, 141 UCS-2 octets, 21 sender digits and an SMSC of 11 digit octets
    // are each refused as too long.
    const Case cases[] = {
        {"07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD0", PDU_ERR_HEX, "odd length"},
        {"07911326040000F0040B9113466100G9F60000208062917314080CC8F71D14969741F977FD07", PDU_ERR_HEX, "not hex"},
        {"0C911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07", PDU_ERR_LENGTH,
         "SMSC of 11 octets of digits"},
        {"07911326040000F004159113466100890000000000F600002080629173140800", PDU_ERR_LENGTH, "sender of 21 digits"},
        {"07911326040000F0040B911346610089F6000020806291731408A1C8F71D14969741F977FD07", PDU_ERR_LENGTH,
         "161 septets"},
        {"07911326040000F0040B911346610089F60008208062917314088D0041", PDU_ERR_LENGTH, "141 UCS-2 octets"},
        {"07911326040000F0040B911346610089F60000208062917314080DC8F71D14969741F977FD07", PDU_ERR_TRUNCATED,
         "UDL one septet past the data"},
        {"07911326040000F0010B911346610089F60000208062917314080CC8F71D14969741F977FD07", PDU_ERR_TYPE,
         "SMS-SUBMIT"},
        {"07911326040000F0020B911346610089F60000208062917314080CC8F71D14969741F977FD07", PDU_ERR_TYPE,
         "SMS-STATUS-REPORT"},
        {"07911326040000F0440B911346610089F600042080629173140804050041424344", PDU_ERR_HEADER,
         "8-bit header of 6 octets in 4"},
        {"07911326040000F0440B911346610089F600002080629173140801C8", PDU_ERR_HEADER,
         "7-bit header longer than the user data"},
    };
    for (const auto& c : cases) {
        SmsDeliverInfo info{};
        EXPECT_EQ(pdu_decode_deliver(c.pdu, &info), c.result) << c.why;
    }
    // Null for both the text and the result gives PDU_ERR_INVALID.
    EXPECT_EQ(pdu_decode_deliver(nullptr, nullptr), PDU_ERR_INVALID);
}

TEST(PduDeliver, DecodesUserDataByTheCodingScheme)
{
    struct Case {
        const char* pdu;
        const char* message;
        const char* why;
    };
    // Malformed UTF-16 never fails the decode: a lone surrogate, a NUL unit and an odd last octet
    // each become U+FFFD, the UTF-8 bytes EF BF BD. 8-bit data is returned as upper-case hex text,
    // and schemes outside the general group still select UCS-2 or 8-bit.
    const Case cases[] = {
        // No SMSC, DELIVER, sender 12345 (unknown type: no "+"), PID, DCS, time stamp, user data.
        {"000405812143F5000800000000000000" "0800480069D83DDE81", "Hi\xF0\x9F\x9A\x81", "UCS-2 with a surrogate pair"},
        {"000405812143F5000800000000000000" "060041DC000042", "A\xEF\xBF\xBD" "B", "a lone low surrogate"},
        {"000405812143F5000800000000000000" "0400410000", "A\xEF\xBF\xBD", "NUL becomes U+FFFD"},
        {"000405812143F5000800000000000000" "03004142", "A\xEF\xBF\xBD", "a cut unit at the end"},
        {"000405812143F5000400000000000000" "030A0BFF", "0A0BFF", "8-bit data as hex"},
        {"000405812143F5001800000000000000" "0400410042", "AB", "automatic deletion group, UCS-2"},
        {"000405812143F500F600000000000000" "0201FF", "01FF", "class group, 8-bit"},
        {"000405812143F500E000000000000000" "0400410042", "AB", "message waiting group, UCS-2"},
        // UDHI: a 5-octet concatenation header, then the text.
        {"004405812143F5000800000000000000" "0A05000301020100410042", "AB", "UCS-2 after a header"},
        {"004405812143F5000400000000000000" "080500030102010A0B", "0A0B", "8-bit after a header"},
    };
    // Sender and SMSC are the same in every case, so they are checked alongside the text.
    for (const auto& c : cases) {
        SmsDeliverInfo info{};
        ASSERT_EQ(pdu_decode_deliver(c.pdu, &info), PDU_OK) << c.why;
        EXPECT_STREQ(info.message, c.message) << c.why;
        EXPECT_STREQ(info.sender, "12345") << c.why;
        EXPECT_STREQ(info.smsc, "") << c.why;
    }
}

TEST(PduFields, NumbersAndTimeStamps)
{
    // The "+" is dropped and digits are packed two per octet in swapped order, with F filling an
    // odd count, as "2143658709F1" shows for 11 digits.
    EXPECT_STREQ(pdu_encode_number("+12345678901"), "2143658709F1");
    EXPECT_STREQ(pdu_encode_number("1234"), "2143");
    // The second argument is the digit count, and the decoded text starts with "+".
    EXPECT_STREQ(pdu_decode_number("2143658709F1", 11), "+12345678901");
    EXPECT_STREQ(pdu_decode_number("2143", 8), "+1234");  // stops where the text ends
    EXPECT_STREQ(pdu_decode_number("21436587092143658709214365", 21), "");  // over 20 digits
    // A character that is not hex gives "".
    EXPECT_STREQ(pdu_decode_number("2G", 2), "");
    // The digits of each field are swapped, so "30" gives month 03, and the year 99 reads as 2099.
    EXPECT_STREQ(pdu_decode_timestamp("99309251619580"), "2099/03/29 15:16:59");
    // Thirteen digits, one short of seven octets, give "".
    EXPECT_STREQ(pdu_decode_timestamp("9930925161958"), "");
    int consumed = 0;
    // consumed counts the hex characters read: the length octet 07 plus 7 octets gives 2 + 14 =
    // 16.
    EXPECT_STREQ(pdu_decode_smsc("07911326040000F0", &consumed), "+31624000000");
    EXPECT_EQ(consumed, 16);
    // A zero length means no SMSC, so only the length octet's 2 characters are consumed.
    EXPECT_STREQ(pdu_decode_smsc("00040B", &consumed), "");
    EXPECT_EQ(consumed, 2);
    EXPECT_STREQ(pdu_decode_smsc("079113", &consumed), "");
    // A length that runs past the text gives "" and a negative consumed.
    EXPECT_LT(consumed, 0);
}

TEST(PduText, Utf16BothWays)
{
    // The character beyond U+FFFF becomes the surrogate pair D83D DE81, and decoding joins the
    // pair again.
    EXPECT_STREQ(pdu_utf8_to_ucs2_hex("A\xF0\x9F\x9A\x81\xD0\x96"), "0041D83DDE810416");
    EXPECT_STREQ(pdu_ucs2_hex_to_utf8("0041D83DDE810416"), "A\xF0\x9F\x9A\x81\xD0\x96");
    // A high surrogate with no low one after it decodes to U+FFFD.
    EXPECT_STREQ(pdu_ucs2_hex_to_utf8("D83D"), "\xEF\xBF\xBD");
    // Invalid UTF-8 makes the whole encode return "" rather than a partial string.
    EXPECT_STREQ(pdu_utf8_to_ucs2_hex("bad \xFF utf-8"), "");
}

TEST(PduSubmit, RoundTripsThroughTheDecoder)
{
    struct Case {
        const char* number;
        const char* text;
        const char* smsc;
    };
    // The cases cover a 4-byte character, Cyrillic text with an SMSC, a number without "+", and
    // empty text with a one-digit number.
    const Case cases[] = {
        {"+4915112345678", "Hello \xF0\x9F\x9A\x81", ""},
        {"+79161234567", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "+79168999100"},
        {"0800123", "national", ""},
        {"+1", "", ""},
    };
    for (const auto& c : cases) {
        // An empty result means the encoder refused the input.
        const std::string pdu = pdu_encode_submit(c.number, c.text, c.smsc);
        ASSERT_FALSE(pdu.empty()) << c.number;
        SmsSubmitInfo info{};
        ASSERT_EQ(pdu_decode_submit(pdu.c_str(), &info), PDU_OK) << pdu;
        EXPECT_STREQ(info.recipient, c.number);
        EXPECT_STREQ(info.text, c.text);
        // An empty SMSC argument decodes back as "".
        EXPECT_STREQ(info.smsc, c.smsc);
    }
    // The two-argument call uses no SMSC, so the PDU starts with the zero-length octet 00.
    EXPECT_STREQ(pdu_encode_submit("+49123456", "Hi"), "0011000891942143650008AA0400480069");
    // The TPDU length leaves out the SMSC field: 34 hex characters are 17 octets, minus the
    // one-octet 00, giving 16.
    EXPECT_EQ(pdu_tpdu_length("0011000891942143650008AA0400480069"), 16);
    // Input too short to hold an SMSC length octet gives 0.
    EXPECT_EQ(pdu_tpdu_length("0"), 0);
}

TEST(PduSubmit, RefusesWhatDoesNotFitOneMessage)
{
    // UCS-2 takes two octets per character, so 70 characters fill 140 octets and pass, while 71
    // need 142 and are refused.
    const std::string seventy(70, 'a');
    EXPECT_STRNE(pdu_encode_submit("+49123456", seventy.c_str()), "");
    EXPECT_STREQ(pdu_encode_submit("+49123456", (seventy + "a").c_str()), "");  // 142 octets
    EXPECT_STREQ(pdu_encode_submit("+49123456", "bad \xC3"), "");                // cut UTF-8
    EXPECT_STREQ(pdu_encode_submit("+123456789012345678901", "Hi"), "");          // 21 digits
    EXPECT_STREQ(pdu_encode_submit("", "Hi"), "");
}

TEST(PduSubmit, FollowsTheValidityPeriodFormatAndHeader)
{
    struct Case {
        const char* pdu;
        const char* text;
        const char* why;
    };
    // The decoder must skip the validity period according to the format the first octet announces:
    // none, one relative octet, or seven octets for the enhanced and absolute formats; the last
    // case also skips a header before the text.
    const Case cases[] = {
        {"0001000891942143650008" "020041", "A", "no validity period"},
        {"0011000891942143650008AA" "020041", "A", "relative"},
        {"000900089194214365000801000000000000" "0400410042", "AB", "enhanced, 7 octets"},
        {"001900089194214365000899309251619580" "0400410042", "AB", "absolute, 7 octets"},
        {"0051000891942143650008AA" "0A05000301020100410042", "AB", "relative with a header"},
    };
    for (const auto& c : cases) {
        SmsSubmitInfo info{};
        ASSERT_EQ(pdu_decode_submit(c.pdu, &info), PDU_OK) << c.why;
        EXPECT_STREQ(info.recipient, "+49123456") << c.why;
        EXPECT_STREQ(info.text, c.text) << c.why;
    }
    SmsSubmitInfo info{};
    // A DELIVER PDU given to the submit decoder is refused by its type.
    EXPECT_EQ(pdu_decode_submit(kDeliver7bit, &info), PDU_ERR_TYPE);
}

TEST(PduSelfTest, PassesAndSaysSo)
{
    testing::internal::CaptureStdout();
    const int result = pdu_self_test();
    const std::string out = testing::internal::GetCapturedStdout();
    // The captured report is attached, so a failing self test shows which of its checks broke.
    EXPECT_EQ(result, 0) << out;
    EXPECT_NE(out.find("ALL TESTS PASSED"), std::string::npos) << out;
}

}  // namespace
