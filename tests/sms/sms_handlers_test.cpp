// The monitor's handlers over a socketpair: what they send to the modem
// after a notice and its answer, what they log, and that they leave the poll
// flag as they found it.

#include "sms_handlers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "socketpair_io.h"

#include "log_capture.h"
#include "log_escape.h"
#include "sms_monitor.h"

namespace {

// The poll flag; kIo's poll callbacks set, clear and read it, so tests can check that the handlers
// leave it as they found it.
bool g_poll = false;

void poll_on()
{
    g_poll = true;
}
void poll_off()
{
    g_poll = false;
}
int poll_state()
{
    return g_poll;
}
// Like the parser test's table, but with the three poll callbacks filled in.
const sat_io kIo = {socketpair_io::read, socketpair_io::write, socketpair_io::no_lock, socketpair_io::no_lock, nullptr, poll_on, poll_off, poll_state, nullptr, nullptr};

// "Message seven" from +4915112345678.
const std::string kPdu = "0791947101670000000D91945111325476F80000425060708090000DCDF27C1E3E9741F3B2BDEC06";

class SmsHandlers : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_modem.ok());
        // g_sms is global state shared by all handlers, reset for each test and again for each
        // case.
        g_sms = SmsContext{};
        g_sms.deletions_allowed = true;
        // True stands for normal running; the start-up tests set it to false.
        g_poll = true;
        const sat_config config{1024, 50};
        // Every SMS command is registered here, and any line they do not match goes to
        // handle_sms_line.
        ASSERT_EQ(sat_init_ex(&m_parser, &kIo, g_sms_commands, kSmsCommandCount, &config), 0);
        m_parser.generic_handler = handle_sms_line;
    }
    void TearDown() override
    {
        sat_deinit(&m_parser);
    }
    void modemSays(const std::string& text) { ASSERT_TRUE(m_modem.says(text)); }
    std::string modemHeard() { return m_modem.heard(); }
    // Parses until the modem has nothing more to say.
    void readerRuns()
    {
        // Stops at the first pass that times out, meaning the modem has gone quiet; the bound of
        // 10 keeps a handler that keeps sending from hanging the test.
        for (int i = 0; i < 10 && reader_pass(&m_parser) != SAT_ERR_TIMEOUT; ++i) {
        }
    }

    testsupport::LogCapture m_log;
    sat_parser m_parser{};
    socketpair_io::ModemEnd m_modem;
};

TEST_F(SmsHandlers, DeleteOnlyAMessageTheyRequestedAndLogged)
{
    const std::string notice = "\r\n+CMTI: \"SM\",7\r\n";
    const std::string header = "\r\n+CMGR: 0,,23\r\n";
    struct Case {
        std::string modem;  // everything the modem says, answers included
        std::string heard;  // everything the handlers send
        const char* why;
        const char* warning = nullptr;
    };
    const Case cases[] = {
        {notice + header + kPdu + "\r\n\r\nOK\r\n", "AT+CMGR=7\r\nAT+CMGD=7,0\r\n", "read and logged"},
        {notice + header + "\r\n+CSQ\r\n" + kPdu + "\r\n\r\nOK\r\n", "AT+CMGR=7\r\nAT+CMGD=7,0\r\n",
         "a one-token line with '+' leaves the header pending"},
        {notice + "\r\n+CMS ERROR: 321\r\n", "AT+CMGR=7\r\n", "empty slot"},
        {notice + "\r\nERROR\r\n", "AT+CMGR=7\r\n", "ERROR"},
        {notice, "AT+CMGR=7\r\n", "no answer"},
        // An OK without the message may belong to an older command: the
        // modem is brought back in step with "AT" before anything else.
        {notice + header + "\r\nOK\r\n", "AT+CMGR=7\r\nAT\r\n", "a header without its message"},
        {notice + header + kPdu + "\r\n", "AT+CMGR=7\r\n", "the answer stops before OK"},
        {header + kPdu + "\r\n\r\nOK\r\n", "", "a read nobody asked for"},
        {"\r\n+CMTI: \"SM\",x7\r\n", "", "an index that is not decimal", "Ignoring new-message notice with index 'x7'"},
        {"\r\n+CMTI: \"SM\",7,9\r\n", "", "a notice of four tokens"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh context, so nothing queued or pending carries over.
        g_sms = SmsContext{};
        g_sms.deletions_allowed = true;
        m_log.clear();
        modemSays(c.modem);
        readerRuns();
        // heard compares every byte sent. reading -1 shows that no read is left pending, even when
        // the answer was cut off.
        EXPECT_EQ(modemHeard(), c.heard) << c.why;
        EXPECT_EQ(g_sms.reading, -1) << c.why;
        if (c.warning) {
            EXPECT_TRUE(m_log.contains(tarvex::level::warn, c.warning)) << c.why;
        }
        // Whenever the modem sent the PDU, its decoded text must reach the info log.
        if (c.modem.find(kPdu) != std::string::npos) {
            EXPECT_TRUE(m_log.contains(tarvex::level::info, "  Message: Message seven")) << c.why;
        }
    }
}

TEST_F(SmsHandlers, QueueNoticesDuringStartUpAndLeaveThePollFlagAlone)
{
    // With the flag clear, notices are queued instead of read: nothing is sent, and the parse ends
    // on its timeout.
    g_poll = false;
    modemSays("\r\n+CMTI: \"SM\",3\r\n\r\n+CMTI: \"SM\",4\r\n");
    EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), SAT_ERR_TIMEOUT);
    EXPECT_FALSE(g_poll);
    EXPECT_EQ(modemHeard(), "");
    // Notices are queued in the order they arrived.
    EXPECT_EQ(g_sms.queued, (std::deque<int>{3, 4}));

    g_poll = true;
    // Takes the front of the queue and sends a read for it; the flag stays as it was set.
    sms_start_next_read(&m_parser);
    EXPECT_TRUE(g_poll);
    EXPECT_EQ(modemHeard(), "AT+CMGR=3\r\n");
    EXPECT_EQ(g_sms.queued, (std::deque<int>{4}));
}

TEST_F(SmsHandlers, KeepEverythingWhenMessagesDoNotReachTheLog)
{
    // With deletions disallowed, the message is read but no delete command follows.
    g_sms.deletions_allowed = false;
    modemSays("\r\n+CMTI: \"SM\",7\r\n\r\n+CMGR: 0,,23\r\n" + kPdu + "\r\n\r\nOK\r\n");
    readerRuns();
    EXPECT_EQ(modemHeard(), "AT+CMGR=7\r\n");
}

TEST_F(SmsHandlers, StartUpDeletesStoredMessagesOnlyWhenEachListedOneIsLogged)
{
    g_poll = false;
    const std::string ok = "\r\nOK\r\n", entry = "\r\n+CMGL: 1,1,,23\r\n" + kPdu + "\r\n";
    struct Case {
        std::string listing;
        bool deletes;
        const char* why;
    };
    const Case cases[] = {
        {entry + entry + ok, true, "every message logged"},
        {ok, true, "nothing stored"},
        {"\r\n+CMGL: 1,1,,23\r\n" + entry + ok, false, "a header without its message"},
        {entry + "\r\n+CMGL: 2,1,,23\r\n" + ok, false, "the last header without its message"},
    };
    for (const auto& c : cases) {
        g_sms = SmsContext{};
        g_sms.deletions_allowed = true;
        // The listing comes after two OKs and is followed by one more.
        modemSays(ok + ok + c.listing + ok);
        EXPECT_TRUE(run_startup(&m_parser)) << c.why;
        const std::string heard = modemHeard();
        // The delete-all command must be sent exactly when every listed header came with its
        // message.
        EXPECT_EQ(heard.find("AT+CMGD=0,2") != std::string::npos, c.deletes) << c.why << ": " << heard;
        if (!c.deletes) {
            // When no delete was sent, the last OK is still unread; it is parsed here so the next
            // case starts in step.
            EXPECT_EQ(sat_parse(&m_parser, nullptr, nullptr), 0);  // the unused OK
        }
    }
    // Start-up leaves the poll flag as false, as it was set.
    EXPECT_FALSE(g_poll);
}

TEST(LogEscape, WritesControlCharactersAsEscapes)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain \xE2\x82\xAC text", "plain \xE2\x82\xAC text"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"\x1B[31mred", "\\x1B[31mred"},
        {"back\\slash", "back\\\\slash"},
        {"c1 \xC2\x9B" "2J", "c1 \\u009B2J"},
        {"del\x7F", "del\\x7F"},
    };
    // Each input must come back with its control characters and backslashes escaped, while
    // printable UTF-8 passes through unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;
}

}  // namespace
