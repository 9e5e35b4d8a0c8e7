// sandbox: --overlay /dev --devpts
// pellary against a simulated modem on a pseudo-terminal linked as the board's
// AT port "/dev/ttyUSB2": what reaches its log file, which commands the modem
// hears in which order, and what is left in the modem's storage.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kModem = TARVEX_TEST_SOURCE_DIR "/peers/at_modem.py";
const std::string kLog = "/opt/tarvex/pellary.log";
const std::string kEvents = "/tmp/modem-events.jsonl";

// Received messages as python3-gammu encodes them (SMSC +491710760000, 2024/05/06 07:08:09).
const char* kPdu7bit = "0791947101670000000D91945111325476F80000425060708090001950797A5C06D53665D00685DFA4401B5E7EE303413015";
const char* kText7bit = "Price 5\xE2\x82\xAC {x} [y] \xCE\x94\xCE\xA3\xCE\xA9";
const char* kPduUcs2 = "0791947101670000000B919761214365F700084250607080900018041F044004380432043504420020D83DDE810020006F006B";
const char* kTextUcs2 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x9A\x81 ok";
// "ok", a line feed, a forged field and a terminal escape, in UCS-2.
const char* kPduForged = "0791947101670000000D91945111325476F800084250607080900032006F006B000A00200020004D006500730073006100670065003A00200066006F0072006700650064001B005B00330031006D";
const char* kPduSeven = "0791947101670000000D91945111325476F80000425060708090000DCDF27C1E3E9741F3B2BDEC06";  // "Message seven"
const char* kPduEight = "0791947101670000000D91945111325476F80000425060708090000DCDF27C1E3E9741E5F4194D07";  // "Message eight"
// A stored sent message: SMS-SUBMIT to +4915112345678, "Hello".
const char* kPduSent = "0011000D91945111325476F80008AA0A00480065006C006C006F";

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

json message(int index, int stat, const char* pdu)
{
    return {{"index", index}, {"stat", stat}, {"pdu", pdu}};
}

json notice(const char* when, const char* command, int index, const char* pdu, int delay_ms = 0)
{
    json n = {{when, command}, {"text", "+CMTI: \"SM\"," + std::to_string(index)}, {"delay_ms", delay_ms}};
    if (pdu)
        n["store"] = {{"index", index}, {"stat", 0}, {"pdu", pdu}};
    return n;
}

class Pellary : public testing::Test {
protected:
    void TearDown() override
    {
        for (pid_t pid : {m_pellary, m_modem})
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
    }

    void setLogLevel(int level)
    {
        std::ofstream("/opt/tarvex/params.json") << json{{"loggerSettings", {{"logLevel", level}}}}.dump();
    }

    // Starts the simulated modem and links the board's AT port to its terminal.
    void startModem(json scenario)
    {
        scenario["watch"] = kLog;
        std::ofstream("/tmp/scenario.json") << scenario.dump();
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        m_modem = ::fork();
        if (m_modem == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl("/usr/bin/python3", "python3", kModem.c_str(), "/tmp/scenario.json", kEvents.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string path;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            path += c;
        ::close(out[0]);
        ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
        ::unlink("/dev/ttyUSB2");
        ASSERT_EQ(::symlink(path.c_str(), "/dev/ttyUSB2"), 0);
    }

    void startPellary(const char* option = nullptr)
    {
        m_pellary = ::fork();
        if (m_pellary == 0) {
            const int out = ::open("/tmp/pellary.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("/tmp/pellary.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execl(PELLARY_BIN, "pellary", option, nullptr);
            ::_exit(127);
        }
    }

    // The exit status, or -1 while it still runs after `limit`.
    int waitExit(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(m_pellary, &status, WNOHANG) == m_pellary) {
                m_pellary = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    // Waits for what must come; the limit only tells a hang from a loaded
    // machine, where the modem's first listing may take a while.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }

    std::vector<json> events() const
    {
        std::vector<json> out;
        std::ifstream in(kEvents);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(json::parse(line));
        return out;
    }

    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.contains("command"))
                out.push_back(e["command"]);
        return out;
    }

    const json* commandEvent(const std::string& command) const
    {
        static std::vector<json> cache;
        cache = events();
        for (const auto& e : cache)
            if (e.value("command", "") == command)
                return &e;
        return nullptr;
    }

    bool heard(const std::string& command) const { return commandEvent(command) != nullptr; }

    json storageAfter(const std::string& command) const
    {
        const json* e = commandEvent(command);
        return e ? (*e)["storage"] : json();
    }

    // CPU seconds (user + system) of pellary so far.
    double cpuSeconds() const
    {
        std::string stat = readFile("/proc/" + std::to_string(m_pellary) + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }

    pid_t m_modem = -1;
    pid_t m_pellary = -1;
};

TEST_F(Pellary, LogsEveryStoredMessageThenDeletesTheReadAndSentOnes)
{
    setLogLevel(2);
    startModem({{"delay_ms", 200},
                {"messages",
                 {message(1, 0, kPdu7bit), message(2, 1, kPduUcs2), message(3, 3, kPduSent),
                  message(4, 1, kPduForged)}}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=0,2"); })) << readFile(kLog);

    EXPECT_EQ(commands(), (std::vector<std::string>{"AT", "AT+CMGF=0", "AT+CMGL=4", "AT+CMGD=0,2"}));
    EXPECT_EQ(storageAfter("AT+CMGD=0,2"), json::array());
    const std::string log = (*commandEvent("AT+CMGD=0,2"))["watched"];
    EXPECT_EQ(count(log, "=== SMS RESULT ==="), 4u) << log;
    EXPECT_EQ(count(log, "  SMSC:    +491710760000"), 3u) << log;
    EXPECT_EQ(count(log, "  From:    +4915112345678"), 2u) << log;
    EXPECT_EQ(count(log, "  From:    +79161234567"), 1u) << log;
    EXPECT_EQ(count(log, "  Time:    2024/05/06 07:08:09"), 3u) << log;
    EXPECT_EQ(count(log, std::string("  Message: ") + kText7bit + "\n"), 1u) << log;
    EXPECT_EQ(count(log, std::string("  Message: ") + kTextUcs2 + "\n"), 1u) << log;
    // The sent message: its raw PDU and why it was not decoded.
    EXPECT_EQ(count(log, std::string("  PDU:     ") + kPduSent), 1u) << log;
    EXPECT_EQ(count(log, "  Not decoded: another message type"), 1u) << log;
    // Control characters arrive escaped: no forged line, no terminal escape.
    EXPECT_EQ(count(log, "  Message: ok\\n  Message: forged\\x1B[31m\n"), 1u) << log;
    EXPECT_EQ(count(log, "\x1B"), 0u);
}

TEST_F(Pellary, ANoticeIsReadLoggedAndOnlyThenDeleted)
{
    setLogLevel(2);
    // Byte by byte, the message is still arriving when a hasty deletion would.
    startModem({{"delay_ms", 200},
                {"byte_at_a_time", true},
                {"notices", {notice("after", "AT+CMGD=0,2", 7, kPduSeven, 300)}}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=7,0"); })) << readFile(kLog);
    std::this_thread::sleep_for(300ms);

    EXPECT_EQ(commands(),
              (std::vector<std::string>{"AT", "AT+CMGF=0", "AT+CMGL=4", "AT+CMGD=0,2", "AT+CMGR=7", "AT+CMGD=7,0"}));
    const std::string before_delete = (*commandEvent("AT+CMGD=7,0"))["watched"];
    EXPECT_EQ(count(before_delete, "  Message: Message seven\n"), 1u) << before_delete;
    EXPECT_EQ(storageAfter("AT+CMGD=7,0"), json::array());
}

TEST_F(Pellary, QueuedNoticesAreReadInOrderAndAFailedReadDeletesNothing)
{
    setLogLevel(2);
    // Echo on, output one byte at a time; a notice for an empty slot, then two back to back.
    startModem({{"echo", true},
                {"byte_at_a_time", true},
                {"notices",
                 {notice("after", "AT+CMGD=0,2", 9, nullptr, 100), notice("after", "AT+CMGD=0,2", 7, kPduSeven, 100),
                  notice("after", "AT+CMGD=0,2", 8, kPduEight, 100)}}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=8,0"); })) << readFile(kLog);

    EXPECT_EQ(commands(), (std::vector<std::string>{"AT", "AT+CMGF=0", "AT+CMGL=4", "AT+CMGD=0,2", "AT+CMGR=9",
                                                    "AT+CMGR=7", "AT+CMGD=7,0", "AT+CMGR=8", "AT+CMGD=8,0"}));
    EXPECT_EQ(storageAfter("AT+CMGD=8,0"), json::array());
    const std::string log = readFile(kLog);
    EXPECT_EQ(count(log, "  Message: Message seven\n"), 1u) << log;
    EXPECT_EQ(count(log, "  Message: Message eight\n"), 1u) << log;
}

TEST_F(Pellary, NoticesDuringStartUpLoseNothingAndLogEachMessageOnce)
{
    setLogLevel(2);
    // 6 arrives before the listing (listed, then deleted as read); 7 arrives
    // while the listing is under way (still unread: kept, then read on its own).
    startModem({{"delay_ms", 100},
                {"notices", {notice("after", "AT", 6, kPduEight, 0), notice("inside", "AT+CMGL=4", 7, kPduSeven)}}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=7,0"); })) << readFile(kLog);

    const auto cmds = commands();
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 4),
              (std::vector<std::string>{"AT", "AT+CMGF=0", "AT+CMGL=4", "AT+CMGD=0,2"}));
    EXPECT_EQ(storageAfter("AT+CMGD=0,2"), (json{{7, 0}}));
    EXPECT_TRUE(heard("AT+CMGR=6"));
    EXPECT_FALSE(heard("AT+CMGD=6,0"));  // already gone: its read failed
    EXPECT_EQ(storageAfter("AT+CMGD=7,0"), json::array());
    const std::string log = readFile(kLog);
    EXPECT_EQ(count(log, "  Message: Message eight\n"), 1u) << log;
    EXPECT_EQ(count(log, "  Message: Message seven\n"), 1u) << log;
}

TEST_F(Pellary, StopsWithStatus1WhenTheModemRefusesOrIsSilentOrAbsent)
{
    constexpr auto kExitLimit = 30s;
    setLogLevel(2);
    startModem({{"replies", {{"AT+CMGF=0", "ERROR"}}}});
    startPellary();
    // Each run ends on its own at once; the limit only guards a hang, and a
    // loaded machine can take seconds to start a sanitized program.
    EXPECT_EQ(waitExit(kExitLimit), 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"AT", "AT+CMGF=0"}));
    TearDown();
    m_modem = -1;

    ::unlink(kEvents.c_str());
    startModem({{"replies", {{"AT", "silence"}}}});
    startPellary();
    EXPECT_EQ(waitExit(kExitLimit), 1);
    TearDown();
    m_modem = -1;

    ::unlink("/dev/ttyUSB2");
    startPellary();
    EXPECT_EQ(waitExit(kExitLimit), 1);
    EXPECT_NE(readFile(kLog).find("[critical] Error on setup serial port: '/dev/ttyUSB2'"), std::string::npos)
        << readFile(kLog);
}

TEST_F(Pellary, DeletesNothingWhileTheLogLevelInForceHidesMessages)
{
    // No settings file: the default level (off) records no message.
    startModem({{"messages", {message(1, 1, kPdu7bit), message(3, 3, kPduSent)}},
                {"notices", {notice("after", "AT+CMGL=4", 7, kPduSeven, 200)}}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGR=7"); })) << readFile("/tmp/pellary.err");
    std::this_thread::sleep_for(500ms);
    for (const auto& c : commands())
        EXPECT_EQ(c.rfind("AT+CMGD", 0), std::string::npos) << c;
    EXPECT_EQ(storageAfter("AT+CMGR=7"), (json{{1, 1}, {3, 3}, {7, 1}}));
    EXPECT_EQ(count(readFile("/tmp/pellary.err"), "no message is deleted"), 1u);
    TearDown();
    m_modem = m_pellary = -1;

    // -v shows every message, so read ones may go.
    ::unlink(kEvents.c_str());
    startModem({{"messages", {message(1, 1, kPdu7bit)}}});
    startPellary("-v");
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=0,2"); })) << readFile(kLog);
    EXPECT_EQ(storageAfter("AT+CMGD=0,2"), json::array());
}

TEST_F(Pellary, IdlesAfterTheModemHangsUp)
{
    setLogLevel(2);
    startModem({{"hangup_after", "AT+CMGD=0,2"}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=0,2"); })) << readFile(kLog);
    std::this_thread::sleep_for(300ms);
    const double cpu_before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(waitExit(0ms), -1);  // still running
    EXPECT_LT(cpuSeconds() - cpu_before, elapsed / 20);
    EXPECT_EQ(count(readFile(kLog), "Modem port I/O error"), 1u) << readFile(kLog);
}

// The modem answers the read of 3 late and drops what it hears while busy:
// the late answer must not be taken for the read of 5, which would delete 5
// with only 3 in the log.
TEST_F(Pellary, ALateAnswerIsNeverCreditedToTheNextCommand)
{
    setLogLevel(2);
    startModem({{"delays", {{"AT+CMGR=3", 1500}}},
                {"notices",
                 {notice("after", "AT+CMGD=0,2", 3, kPduSeven, 0), notice("after", "AT+CMGD=0,2", 5, kPduEight, 200)}}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=5,0"); })) << readFile(kLog);
    std::this_thread::sleep_for(300ms);

    const std::string before_delete = (*commandEvent("AT+CMGD=5,0"))["watched"];
    EXPECT_EQ(count(before_delete, "  Message: Message eight\n"), 1u) << before_delete;
    EXPECT_FALSE(heard("AT+CMGD=3,0")) << "3 was read only by a late answer";
    EXPECT_EQ(storageAfter("AT+CMGD=5,0"), (json{{3, 1}}));
    // The late answer itself is logged, once.
    EXPECT_EQ(count(readFile(kLog), "  Message: Message seven\n"), 1u) << readFile(kLog);
}

// A listing line the tokenizer drops (a header of 128 tokens) leaves its
// message unlogged: the bulk deletion must not go out.
TEST_F(Pellary, AListingLineThatCannotBeReadDeletesNothing)
{
    setLogLevel(2);
    json unreadable = message(2, 1, kPduUcs2);
    unreadable["header"] = "+CMGL: 2,1," + std::string(126, ',');
    startModem({{"messages", {message(1, 1, kPdu7bit), unreadable}},
                {"notices", {notice("after", "AT+CMGL=4", 7, kPduSeven, 300)}}});
    startPellary();
    // The notice after the listing shows the start-up is over.
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=7,0"); })) << readFile(kLog);

    EXPECT_FALSE(heard("AT+CMGD=0,2"));
    EXPECT_EQ(storageAfter("AT+CMGD=7,0"), (json{{1, 1}, {2, 1}}));
    const std::string log = readFile(kLog);
    // The dropped header and the message line that came without it.
    EXPECT_NE(log.find("2 lines of the listing could not be read; stored messages are kept"), std::string::npos) << log;
    EXPECT_EQ(count(log, std::string("  Message: ") + kText7bit + "\n"), 1u) << log;
}

// A garbled line with no message line after it: every listed message was
// logged, and only the count of dropped lines shows that something was not
// read, so the bulk deletion must not go out either.
TEST_F(Pellary, AGarbledListingLineWithoutAMessageDeletesNothing)
{
    setLogLevel(2);
    startModem({{"messages", {message(1, 1, kPdu7bit)}},
                {"listing_extra", {"+CMGL: 2,1," + std::string(126, ',')}},
                {"notices", {notice("after", "AT+CMGL=4", 7, kPduSeven, 300)}}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=7,0"); })) << readFile(kLog);

    EXPECT_FALSE(heard("AT+CMGD=0,2"));
    EXPECT_EQ(storageAfter("AT+CMGD=7,0"), (json{{1, 1}}));
    const std::string log = readFile(kLog);
    EXPECT_NE(log.find("1 lines of the listing could not be read; stored messages are kept"), std::string::npos) << log;
    EXPECT_EQ(count(log, std::string("  Message: ") + kText7bit + "\n"), 1u) << log;
}

// A modem that resets comes back as a new terminal under the same name: the
// port is opened again and the start-up runs again, so a message stored
// meanwhile is logged.
TEST_F(Pellary, AModemThatHangsUpAndComesBackIsOpenedAgain)
{
    setLogLevel(2);
    startModem({{"hangup_after", "AT+CMGD=0,2"},
                {"reappear", {{"after_ms", 1500}, {"link", "/dev/ttyUSB2"}, {"store", {message(4, 0, kPduEight)}}}},
                {"notices", {notice("after", "AT+CMGD=0,2", 9, kPduSeven, 3000)}}});
    startPellary();
    ASSERT_TRUE(waitFor([&] { return heard("AT+CMGD=9,0"); })) << readFile(kLog);

    const auto cmds = commands();
    const std::vector<std::string> startup = {"AT", "AT+CMGF=0", "AT+CMGL=4", "AT+CMGD=0,2"};
    ASSERT_GE(cmds.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 4), startup);
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + 4, cmds.begin() + 8), startup) << "start-up again";
    const std::string log = readFile(kLog);
    EXPECT_EQ(count(log, "Modem port I/O error"), 1u) << log;
    EXPECT_EQ(count(log, "  Message: Message eight\n"), 1u) << log;
    EXPECT_EQ(count(log, "  Message: Message seven\n"), 1u) << log;
    EXPECT_EQ(storageAfter("AT+CMGD=9,0"), json::array());
}

// A hand-edited settings file with values of the wrong JSON type: each reads
// as its default (the level's is off) with an error line naming it, and
// pellary still reads the message that arrives, logs it whenever its level
// shows messages, and a stop signal ends it at once.
TEST_F(Pellary, SettingsOfTheWrongTypeReadAsTheirDefaults)
{
    struct Case {
        const char* name;
        json settings;
        const char* option;
        const char* errorLine;
        bool logged;
    };
    const Case cases[] = {
        {"level 2 beside other values of the wrong type",
         {{"loggerSettings", {{"logLevel", 2}, {"maxSizeKB", "big"}, {"maxFiles", json::object()}}},
          {"externalModuleSettings", "sim 2"},
          {"serverSettings", {{"wsUrl", 42}, {"login", json::array({"dev42"})}}}},
         nullptr, "Setting 'maxSizeKB' is a string, not a number: using its default", true},
        {"level as text, verbose", {{"loggerSettings", {{"logLevel", "debug"}}}}, "-v",
         "Setting 'logLevel' is a string, not a number: using its default", true},
        {"logger section as an array", {{"loggerSettings", json::array({2})}}, nullptr,
         "Setting 'loggerSettings' is an array, not an object: using its default", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kLog.c_str());
        ::unlink(kEvents.c_str());
        std::ofstream("/opt/tarvex/params.json") << c.settings.dump();
        startModem({{"delay_ms", 100}, {"notices", {notice("after", "AT+CMGL=4", 7, kPduSeven, 200)}}});
        startPellary(c.option);
        ASSERT_TRUE(waitFor([&] { return heard(c.logged ? "AT+CMGD=7,0" : "AT+CMGR=7"); }))
            << readFile("/tmp/pellary.err");
        ::kill(m_pellary, SIGTERM);
        EXPECT_EQ(waitExit(2s), 128 + SIGTERM);

        const std::string err = readFile("/tmp/pellary.err");
        if (c.errorLine) {
            EXPECT_EQ(count(err, c.errorLine), 1u) << err;
        }
        for (const char* crash : {"AddressSanitizer", "runtime error", "terminate called"})
            EXPECT_EQ(count(err, crash), 0u) << err;
        const std::string log = readFile(kLog);
        EXPECT_EQ(count(log, "  Message: Message seven\n"), c.logged ? 1u : 0u) << log;
        if (!c.logged) {
            // The default level (off) hides the message: it stays on the modem.
            EXPECT_EQ(count(err, "no message is deleted"), 1u) << err;
            for (const auto& command : commands())
                EXPECT_EQ(command.rfind("AT+CMGD", 0), std::string::npos) << command;
        }
        TearDown();
        m_modem = m_pellary = -1;
    }
}

}  // namespace
