// The PDU codec against independent codecs: python3-gammu encodes the
// received messages (a table made at test time), node-pdu decodes them as a
// second opinion, and both decode what our SMS-SUBMIT encoder writes.

#include "pdu_codec.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Directory of the peer scripts and of node-pdu, built from a path macro the build must define;
// every external decoder call runs a script under it.
const std::string kPeers = TARVEX_TEST_SOURCE_DIR "/peers";

// Runs the command through the shell and returns all it wrote to stdout. The exit status from
// pclose is ignored, and a failed popen gives an empty string, which json::parse rejects by
// throwing, so a broken peer fails the test instead of passing it.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The python script with the argument "deliver" prints a JSON array whose rows carry name, pdu,
// smsc, sender, time and text, which the tests below read.
json gammuDeliverTable()
{
    return json::parse(run("/usr/bin/python3 " + kPeers + "/sms_pdu_table.py deliver"));
}

json nodePduDecode(const std::vector<std::string>& pdus)
{
    // The check runs before any file is written. The exception escapes the test body, which gtest
    // reports as a failure carrying this advice.
    if (access((kPeers + "/node_modules/node-pdu/package.json").c_str(), R_OK) != 0)
        throw std::runtime_error("node-pdu is missing: run npm ci --prefix tests/peers");
    // The path is fixed, so each call overwrites the previous input. The PDUs reach the script's
    // stdin through shell redirection.
    const std::string input = "/tmp/pdus.json";
    // The temporary ofstream is destroyed, and so flushed and closed, at the end of this
    // statement, before run starts node.
    std::ofstream(input) << json(pdus).dump();
    return json::parse(run("node " + kPeers + "/sms_pdu_decode.js < " + input));
}

// node-pdu reports numbers without the leading '+', so expected numbers lose one leading '+'; an
// empty or unsigned number is returned unchanged.
std::string withoutPlus(const std::string& number)
{
    return !number.empty() && number[0] == '+' ? number.substr(1) : number;
}

// Octet offset of the UDL of an SMS-DELIVER.
std::size_t udlOffset(const std::vector<uint8_t>& o)
{
    // o[0] is the length of the SMSC part, so first indexes the TPDU's first octet.
    const std::size_t first = 1 + o[0];
    // Skips the first octet, the address length and type octets, (digits+1)/2 digit octets, PID,
    // DCS and the 7-octet timestamp. For example, SMSC length 7 and 11 digits give 8+1+2+6+1+1+7 =
    // 26. Nothing is bounds-checked, so o must be a complete DELIVER.
    return first + 1 + 2 + (o[first + 1] + 1u) / 2 + 1 + 1 + 7;
}

// Two uppercase hex digits per octet; b holds two digits and the NUL that snprintf writes.
std::string toHex(const std::vector<uint8_t>& o)
{
    std::string s;
    char b[3];
    for (uint8_t v : o) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

// Reads pairs of digits; a trailing odd digit is ignored, and std::stoi throws on a pair that is
// not hex.
std::vector<uint8_t> fromHex(const std::string& s)
{
    std::vector<uint8_t> o;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        o.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return o;
}

// The table is built once per suite, so python runs once and both TEST_F share s_table.
class PduInterop : public testing::Test {
protected:
    static void SetUpTestSuite() { s_table = gammuDeliverTable(); }
    static json s_table;
};
json PduInterop::s_table;

TEST_F(PduInterop, DecodesMessagesOfAnIndependentEncoder)
{
    // A lower bound, so an empty or cut-short table cannot pass with no rows checked.
    ASSERT_GE(s_table.size(), 10u);
    std::vector<std::string> pdus;
    for (const auto& c : s_table)
        pdus.push_back(c["pdu"]);
    // One batch call for all rows; the answers are matched to rows by index, which the size check
    // below guards.
    const json second = nodePduDecode(pdus);
    ASSERT_EQ(second.size(), s_table.size());

    for (std::size_t i = 0; i < s_table.size(); ++i) {
        const auto& c = s_table[i];
        const std::string name = c["name"];
        SmsDeliverInfo info{};
        ASSERT_EQ(pdu_decode_deliver(c["pdu"].get<std::string>().c_str(), &info), PDU_OK) << name;
        EXPECT_EQ(info.smsc, c["smsc"].get<std::string>()) << name;
        EXPECT_EQ(info.sender, c["sender"].get<std::string>()) << name;
        EXPECT_EQ(info.time, c["time"].get<std::string>()) << name;
        EXPECT_EQ(info.message, c["text"].get<std::string>()) << name;

        // The second opinion agrees with the table (8-bit data aside, which it shows as text).
        EXPECT_EQ(second[i]["type"], "deliver") << name;
        EXPECT_EQ(second[i]["number"], withoutPlus(c["sender"])) << name;
        // 8-bit rows are recognised by their name alone.
        if (name.find("8-bit") == std::string::npos) {
            EXPECT_EQ(second[i]["text"], c["text"]) << name;
        }
    }
}

// Every strict prefix of each hex PDU, including the empty one and the odd lengths, must give a
// negative result.
TEST_F(PduInterop, RefusesCutMessagesAndRaisedLengths)
{
    for (const auto& c : s_table) {
        const std::string name = c["name"], pdu = c["pdu"];
        for (std::size_t len = 0; len < pdu.size(); ++len) {
            SmsDeliverInfo info{};
            ASSERT_LT(pdu_decode_deliver(pdu.substr(0, len).c_str(), &info), 0) << name << " cut at " << len;
        }
        std::vector<uint8_t> o = fromHex(pdu);
        const std::size_t udl = udlOffset(o);
        std::vector<std::vector<uint8_t>> raised(3, o);
        // Claiming one more SMSC octet shifts every later field by one octet.
        raised[0][0] += 1;                            // SMSC length
        // The user data length now claims 8 more units than the PDU holds.
        raised[1][udl] = static_cast<uint8_t>(o[udl] + 8);  // user data past the end
        // 1 + o[0] + 1 is the sender's length octet, the same index udlOffset reads.
        raised[2][1 + o[0] + 1] = 21;                 // sender of 21 digits
        for (const auto& r : raised) {
            SmsDeliverInfo info{};
            EXPECT_LT(pdu_decode_deliver(toHex(r).c_str(), &info), 0) << name << ": " << toHex(r);
        }
    }
}

TEST(PduInteropSubmit, IndependentDecodersReadOurSubmit)
{
    struct Case {
        const char* number;
        const char* text;
        const char* smsc;
    };
    // An empty smsc is expected back from gammu as an empty string.
    const Case cases[] = {
        {"+4915112345678", "Hello", ""},
        {"+79161234567", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x9A\x81 ok", "+491710760000"},
        {"+12345", "{[\xE2\x82\xAC]}", ""},
    };
    std::vector<std::string> pdus;
    std::string args;
    for (const auto& c : cases) {
        pdus.emplace_back(pdu_encode_submit(c.number, c.text, c.smsc));
        // An empty string means the encoder refused the case; the assertion stops the test before
        // any peer is run.
        ASSERT_FALSE(pdus.back().empty()) << c.number;
        // The PDUs hold only hex digits, so they pass as shell arguments without quoting.
        args += " " + pdus.back();
    }
    const json gammu = json::parse(run("/usr/bin/python3 " + kPeers + "/sms_pdu_table.py submit" + args));
    const json node = nodePduDecode(pdus);
    ASSERT_EQ(gammu.size(), std::size(cases));
    ASSERT_EQ(node.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // gammu keeps the '+' in the number and node-pdu drops it, as the expectation at the next
        // EXPECT for node shows.
        EXPECT_EQ(gammu[i]["number"], cases[i].number) << pdus[i];
        EXPECT_EQ(gammu[i]["text"], cases[i].text) << pdus[i];
        EXPECT_EQ(gammu[i]["smsc"], cases[i].smsc) << pdus[i];
        EXPECT_EQ(node[i]["type"], "submit") << pdus[i];
        EXPECT_EQ(node[i]["number"], withoutPlus(cases[i].number)) << pdus[i];
        EXPECT_EQ(node[i]["text"], cases[i].text) << pdus[i];
    }
}

}  // namespace
