// The codec's built-in self-test: decodes a sample message and round-trips
// two encoded ones, printing each step; non-zero when a check fails.

#include <cstdio>
#include <cstring>

#include "pdu_codec.h"

namespace {

// Counts failed checks in one run; pdu_self_test resets it at the start and reads it at the end.
int g_failures = 0;

void check(const char* what, const char* got, const char* expected)
{
    const bool ok = std::strcmp(got, expected) == 0;
    // A match prints only the value; a mismatch adds the expected value in parentheses.
    std::printf("  %-10s %s: '%s'%s%s%s\n", what, ok ? "match" : "MISMATCH", got, ok ? "" : " (expected '",
                ok ? "" : expected, ok ? "" : "')");
    if (!ok)
        ++g_failures;
}

// Only a failure prints anything, with the reason from pdu_result_str.
void check_result(const char* what, int result)
{
    if (result != PDU_OK) {
        std::printf("  %s failed: %s\n", what, pdu_result_str(result));
        ++g_failures;
    }
}

}  // namespace

int pdu_self_test()
{
    g_failures = 0;
    std::printf("==================== PDU self-test ====================\n");

    std::printf("[1] decode SMS-DELIVER with SMSC and UCS-2 text\n");
    SmsDeliverInfo deliver{};
    // The sample holds the SMSC 07 91, first octet 04 (SMS-DELIVER), an 11-digit international
    // sender, PID 00, DCS 08 (UCS-2), the time stamp, then UDL 06 with three UTF-16 units.
    check_result("decode", pdu_decode_deliver("07919761989901F0040B919701119905F80008"
                                              "9920225141238006041F04400438",
                                              &deliver));
    std::printf("  SMSC: %s\n  From: %s\n  Time: %s\n  Text: %s\n", deliver.smsc, deliver.sender, deliver.time,
                deliver.message);
    check("smsc", deliver.smsc, "+79168999100");
    check("sender", deliver.sender, "+79101199508");
    check("time", deliver.time, "2099/02/22 15:14:32");
    check("text", deliver.message, "\xD0\x9F\xD1\x80\xD0\xB8");

    std::printf("[2] encode SMS-SUBMIT without SMSC\n");
    // The text mixes two-byte UTF-8 letters, an ASCII word and a four-byte emoji. The round trip
    // only matches if the emoji's surrogate pair survives both conversions.
    const char* text2 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 hello \xF0\x9F\x9A\x81";
    // pdu2 points at this overload's static buffer, which stays valid until the overload is called
    // again.
    const char* pdu2 = pdu_encode_submit("+79161234567", text2);
    std::printf("  PDU: %s\n  TPDU length: %d\n", pdu2, pdu_tpdu_length(pdu2));
    SmsSubmitInfo submit{};
    check_result("decode", pdu_decode_submit(pdu2, &submit));
    check("recipient", submit.recipient, "+79161234567");
    check("text", submit.text, text2);
    // Encoding without an SMSC writes a 00 length octet, which decodes to an empty SMSC.
    check("smsc", submit.smsc, "");

    std::printf("[3] encode SMS-SUBMIT with SMSC and decode it again\n");
    const char* number3 = "+4915112345678";
    const char* text3 = "Self-test \xE2\x82\xAC 3";
    const char* smsc3 = "+491710760000";
    const char* pdu3 = pdu_encode_submit(number3, text3, smsc3);
    std::printf("  PDU: %s\n", pdu3);
    // submit is reused; decode_pdu zeroes it first, so no field from case 2 carries over.
    check_result("decode", pdu_decode_submit(pdu3, &submit));
    std::printf("[4] compare\n");
    check("recipient", submit.recipient, number3);
    check("text", submit.text, text3);
    check("smsc", submit.smsc, smsc3);

    if (g_failures == 0)
        std::printf("==================== ALL TESTS PASSED ====================\n");
    else
        std::printf("==================== %d CHECK(S) FAILED ====================\n", g_failures);
    // Any number of failures gives 1.
    return g_failures == 0 ? 0 : 1;
}
