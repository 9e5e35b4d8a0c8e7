// The AT response parser: tokenizing, dispatch by prefix, final results and
// line assembly from a byte stream (over a socketpair), command sending and
// the typed variables.

#include "sat_parser.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "socketpair_io.h"

namespace {

// The parser's I/O table over one end of a socketpair.
const sat_io kSocketIo = {socketpair_io::read, socketpair_io::write, socketpair_io::no_lock, socketpair_io::no_lock, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Each log line as "level text"; cleared in SetUp and searched by logged().
std::vector<std::string> g_log;
void record_log(int level, const char* text)
{
    g_log.push_back(std::to_string(level) + " " + text);
}

// Every line that reaches a handler, its tokens joined by '|', and whose.
std::vector<std::string> g_seen;
// Joins who and every token with '|', so an empty token shows as two adjacent bars, as in "0||23".
std::string joined(const char* who, int argc, char** argv)
{
    std::string s = who;
    for (int i = 0; i < argc; ++i)
        s += std::string("|") + argv[i];
    return s;
}
// Registered for "+CMTI" in the fixture's command table; records the line and returns 0.
int cmti_handler(sat_parser*, sat_command*, int argc, char** argv)
{
    g_seen.push_back(joined("cmti", argc, argv));
    return 0;
}
// Receives every line that matches no command in the table.
int generic_handler(sat_parser*, int argc, char** argv)
{
    g_seen.push_back(joined("generic", argc, argv));
    return 0;
}

class SatParser : public testing::Test {
protected:
    void SetUp() override
    {
        // m_modem is built before SetUp runs; ok() is false when the socketpair could not be made.
        ASSERT_TRUE(m_modem.ok());
        g_seen.clear();
        g_log.clear();
        // Installed for each test and reset to nullptr in TearDown, so later tests write nothing
        // into g_log.
        sat_set_log_handler(record_log);
        const sat_config config{1024, 100};
        ASSERT_EQ(sat_init_ex(&m_parser, &kSocketIo, m_commands, 1, &config), 0);
        // Set after sat_init_ex, on the parser that call filled in.
        m_parser.generic_handler = generic_handler;
    }
    void TearDown() override
    {
        sat_deinit(&m_parser);
        sat_set_log_handler(nullptr);
    }
    void modemSays(const std::string& text) { ASSERT_TRUE(m_modem.says(text)); }
    std::string modemHeard() { return m_modem.heard(); }
    bool logged(const std::string& fragment) const
    {
        for (const auto& l : g_log)
            if (l.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    // One command, matched by the name "+CMTI"; sat_init_ex is given a count of 1.
    sat_command m_commands[1] = {{nullptr, nullptr, "+CMTI", 0, cmti_handler, nullptr, 0, 0}};
    sat_parser m_parser{};
    // The parser reads and writes through socketpair_io::g_fd, which this member's constructor
    // sets.
    socketpair_io::ModemEnd m_modem;
};

TEST_F(SatParser, SplitsLinesIntoTokens)
{
    struct Case {
        const char* line;
        const char* seen;  // "" when nothing is dispatched
    };
    const Case cases[] = {
        {"+CMTI: \"SM\",3", "cmti|+CMTI|\"SM\"|3"},
        {"+CMGR: 0,,23", "generic|+CMGR|0||23"},
        {"+X: \"a,b\",c", "generic|+X|\"a,b\"|c"},        // quoted comma
        {"+X: a\\,b,c", "generic|+X|a\\,b|c"},            // escaped comma keeps its backslash
        {"+X: \"a:b\" , c ", "generic|+X|\"a:b\" |c "},   // blanks kept inside and at the end
        {"+X: a,", "generic|+X|a|"},                      // a final separator leaves an empty token
        {"+X: a\\", "generic|+X|a\\"},                    // a final backslash stays
        {"   ", ""},                                      // no token: nobody is called
        {"ok", "generic|ok"},
        {"OK ", "generic|OK "},
        {"+CMTIX: 1", "generic|+CMTIX|1"},                // a prefix is not a match
    };
    for (const auto& c : cases) {
        g_seen.clear();
        // 1 means the line was not a final result, whether or not a handler was called.
        EXPECT_EQ(parse_response_line(&m_parser, nullptr, c.line, nullptr), 1) << c.line;
        // An empty expectation marks a line that reaches no handler.
        if (*c.seen) {
            ASSERT_EQ(g_seen.size(), 1u) << c.line;
            EXPECT_EQ(g_seen[0], c.seen);
        } else {
            EXPECT_TRUE(g_seen.empty()) << c.line;
        }
    }
    // OK ends a command with 0 and ERROR with -1.
    EXPECT_EQ(parse_response_line(&m_parser, nullptr, "OK", nullptr), 0);
    EXPECT_EQ(parse_response_line(&m_parser, nullptr, "ERROR", nullptr), -1);
    // The fourth argument makes "> " count as a final result with 0.
    EXPECT_EQ(parse_response_line(&m_parser, nullptr, "> ", "> "), 0);
    EXPECT_EQ(parse_response_line(nullptr, nullptr, "OK", nullptr), SAT_ERR_INVALID);
}

TEST_F(SatParser, MatchesACommandByNameNotJustByHash)
{
    // djb2 of s + xy is h(s) * 33 * 33 + 33x + y: "+CMSj" collides with "+CMTI".
    ASSERT_EQ(sat_hash("+CMSj"), sat_hash("+CMTI"));
    // Lookup compares names as well as hashes, so the colliding name finds nothing.
    EXPECT_EQ(sat_find_command(&m_parser, "+CMSj"), nullptr);
    EXPECT_EQ(sat_find_command(&m_parser, "+CMTI"), &m_commands[0]);
    // The colliding line falls through to the generic handler instead of cmti_handler.
    EXPECT_EQ(parse_response_line(&m_parser, nullptr, "+CMSj: 1", nullptr), 1);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"generic|+CMSj|1"}));
    // djb2 starts from 5381, so the empty string hashes to the seed.
    EXPECT_EQ(sat_hash(""), 5381u);
}

TEST_F(SatParser, AssemblesLinesFromTheStream)
{
    std::thread modem([this] {
        // Split across reads, CR LF and bare LF endings, empty lines skipped.
        for (const char* piece : {"\r\n+CM", "TI: \"SM\",", "7\r", "\n", "\n  \nsome data\n", "OK\r\n"}) {
            modemSays(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Returns 0 once the final OK arrives; the OK is the last piece, so join then waits only for
    // the thread's last sleep.
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), 0);
    modem.join();
    EXPECT_EQ(g_seen, (std::vector<std::string>{"cmti|+CMTI|\"SM\"|7", "generic|some data"}));
}

TEST_F(SatParser, EndsAParseOnErrorsAndGoesOnAfterDroppedLines)
{
    // "+CMS ERROR" is not a final result: it is dispatched with its code as a token, and only the
    // plain ERROR ends the parse with -1.
    modemSays("+CMS ERROR: 321\r\nERROR\r\n");
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), -1);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"generic|+CMS ERROR|321"}));

    // 200 commas: 201 tokens, dropped with a warning; the parse goes on.
    g_seen.clear();
    modemSays("+X:" + std::string(200, ',') + "\r\n+CMTI: \"SM\",1\r\nOK\r\n");
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), 0);
    EXPECT_TRUE(logged("Too many tokens (max 128)"));
    // The dropped line calls no handler, while the next line is still dispatched.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"cmti|+CMTI|\"SM\"|1"}));

    // 126 commas: 127 tokens is the most a line may hold.
    g_seen.clear();
    modemSays("+X:" + std::string(125, ',') + "\r\nOK\r\n");
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), 0);
    // One call shows that a line at the limit is dispatched, not dropped.
    EXPECT_EQ(g_seen.size(), 1u);

    // 1022 characters fit the 1024-byte buffer; 1023 do not.
    modemSays(std::string(1022, 'A') + "\r\nOK\r\n");
    // 1022 characters plus CR LF are 1024 bytes, and so are 1023 plus LF; the limit therefore
    // falls on the text, not on the bytes with their ending.
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), 0);
    modemSays(std::string(1023, 'A') + "\n");
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), -3);

    // Nothing more is written, so the parse waits for its timeout and returns -2.
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), -2);  // silence

    // Closing the modem's end makes poll report the socket readable and read return 0, which
    // socketpair_io::read turns into -1; sat_parse reports -6.
    m_modem.hangUp();
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), -6);  // hung up
}

TEST_F(SatParser, SendsCommandsWholeOrNotAtAll)
{
    // The result counts the bytes sent: 9 for "AT+CMGR=7" plus 2 for CR LF.
    EXPECT_EQ(sat_send_f(&m_parser, "AT+CMGR=%d", 7), 11);
    EXPECT_EQ(modemHeard(), "AT+CMGR=7\r\n");
    // The length argument limits the command to its first 4 bytes, and CR LF is added: 6.
    EXPECT_EQ(sat_send(&m_parser, "ATE0xyz", 4), 6);
    EXPECT_EQ(modemHeard(), "ATE0\r\n");

    // 509 characters plus CR LF give 511 bytes, which are sent; 510 are refused with
    // SAT_ERR_OVERFLOW.
    const std::string longest(509, 'A'), too_long(510, 'A');
    EXPECT_EQ(sat_send_f(&m_parser, "%s", longest.c_str()), 511);
    EXPECT_EQ(modemHeard(), longest + "\r\n");
    EXPECT_EQ(sat_send_f(&m_parser, "%s", too_long.c_str()), SAT_ERR_OVERFLOW);
    EXPECT_EQ(sat_send_f(nullptr, "AT"), SAT_ERR_INVALID);
}

TEST(SatInit, RefusesMissingCallbacks)
{
    sat_parser parser{};
    const sat_io none{};
    // A table without callbacks and a null parser are both refused.
    EXPECT_EQ(sat_init(&parser, &none, nullptr, 0), SAT_ERR_INVALID);
    EXPECT_EQ(sat_init(nullptr, &kSocketIo, nullptr, 0), SAT_ERR_INVALID);
    EXPECT_EQ(sat_parse(nullptr, nullptr, nullptr), SAT_ERR_INVALID);
    // Result and type names are looked up by number; a number outside the table gets a fallback
    // string.
    EXPECT_STREQ(sat_result_str(-8), "Not found");
    EXPECT_STREQ(sat_result_str(42), "Unknown error");
    EXPECT_STREQ(sat_type_str(5), "buf_string");
    EXPECT_STREQ(sat_type_str(9), "invalid");
}

TEST(SatVariables, ParseTokensIntoTypedValues)
{
    struct Case {
        int type;
        const char* text;
        int result;
    };
    const Case cases[] = {
        {SAT_TYPE_INT_DEC, "-42", 0},
        {SAT_TYPE_INT_DEC, "2147483647", 0},
        {SAT_TYPE_INT_DEC, "2147483648", SAT_ERR_SYNTAX},  // refused, not wrapped
        {SAT_TYPE_INT_DEC, "12a", SAT_ERR_SYNTAX},
        {SAT_TYPE_INT_DEC, "", SAT_ERR_SYNTAX},
        {SAT_TYPE_UINT_DEC, "4294967295", 0},
        {SAT_TYPE_UINT_DEC, "4294967296", SAT_ERR_SYNTAX},
        {SAT_TYPE_UINT_DEC, "-1", SAT_ERR_SYNTAX},
        {SAT_TYPE_NUM_HEX, "0x", SAT_ERR_SYNTAX},
        {SAT_TYPE_NUM_HEX, "0xFFFFFFFF", 0},
        {SAT_TYPE_NUM_HEX, "1FFFFFFFF", SAT_ERR_SYNTAX},
        {SAT_TYPE_NUM_HEX, "beef", 0},
        {SAT_TYPE_NUM_HEX, "0xg", SAT_ERR_SYNTAX},
        {SAT_TYPE_DOUBLE, "2.5", 0},
        {SAT_TYPE_BUF_STRING, "\"SM\"", 0},
        {SAT_TYPE_BUF_HEX, "00", SAT_ERR_GENERAL},
        {SAT_TYPE_UNKNOWN, "1", SAT_ERR_GENERAL},
    };
    for (const auto& c : cases) {
        // data starts null; it is freed after each case, which does nothing when no value was
        // stored.
        sat_variable v{"v", 0, c.type, nullptr, 0};
        EXPECT_EQ(sat_set_data(&v, c.text), c.result) << sat_type_str(c.type) << " " << c.text;
        // sat_validate_data is checked for every type but these three and must agree with
        // sat_set_data.
        if (c.type != SAT_TYPE_BUF_HEX && c.type != SAT_TYPE_DOUBLE && c.type != SAT_TYPE_BUF_STRING) {
            EXPECT_EQ(sat_validate_data(&v, c.text), c.result) << c.text;
        }
        // A variable holds data exactly when sat_set_data succeeded.
        EXPECT_EQ(sat_has_data(&v), c.result == 0) << c.text;
        std::free(v.data);
    }

    sat_variable vars[3] = {{"index", 0, SAT_TYPE_INT_DEC, nullptr, 0},
                            {"mem", 0, SAT_TYPE_BUF_STRING, nullptr, 0},
                            {"mask", 0, SAT_TYPE_NUM_HEX, nullptr, 0}};
    sat_command cmd{nullptr, nullptr, "+X", 0, nullptr, nullptr, 0, 0};
    // The command is linked to the three variables, which are then found by name.
    sat_init_command(&cmd, vars, 3, nullptr);
    ASSERT_EQ(sat_set_data(sat_find_variable_from_command(&cmd, "index"), "7"), 0);
    ASSERT_EQ(sat_set_data(sat_find_variable_from_command(&cmd, "mem"), "SM"), 0);
    ASSERT_EQ(sat_set_data(sat_find_variable_from_command(&cmd, "mask"), "0x1F"), 0);
    EXPECT_EQ(sat_find_variable_from_command(&cmd, "other"), nullptr);
    int index = 0;
    unsigned long mask = 0;
    EXPECT_EQ(sat_get_int(&vars[0], &index), 0);
    EXPECT_EQ(index, 7);
    EXPECT_EQ(sat_get_hex(&vars[2], &mask), 0);
    EXPECT_EQ(mask, 0x1Fu);
    // Reading a string variable as an int is refused.
    EXPECT_EQ(sat_get_int(&vars[1], &index), SAT_ERR_GENERAL);  // another type
    char small[2] = {'x', 'x'}, fits[3];
    // Two bytes cannot hold "SM" and its NUL, so the call fails and leaves an empty string.
    EXPECT_EQ(sat_get_string(&vars[1], small, sizeof small), SAT_ERR_OVERFLOW);
    EXPECT_STREQ(small, "");
    // Three bytes are the least that fit "SM" with its NUL.
    EXPECT_EQ(sat_get_string(&vars[1], fits, sizeof fits), 0);
    EXPECT_STREQ(fits, "SM");
    sat_deinit_command(&cmd);
    // Deinit frees each variable's data and clears the command's name.
    EXPECT_EQ(vars[1].data, nullptr);
    EXPECT_EQ(cmd.name, nullptr);
}

}  // namespace
