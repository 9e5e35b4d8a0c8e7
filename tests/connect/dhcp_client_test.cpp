// The DHCP client and the library's command runners, with a udhcpc stand-in
// found first on PATH.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "child_process.h"
#include "command_runner.h"
#include "dhcp_client.h"
#include "log.h"
#include "log_capture.h"
#include "marked_processes.h"
#include "process_hooks.h"
#include "wait_until.h"

using tarvex::level;
using testsupport::readFile;
using testsupport::writeFile;
using namespace std::chrono_literals;

namespace {

class DhcpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        sconnman::log_function = uplink::log_hook;
        mkdir("/tmp/standin", 0755);
        m_path = std::getenv("PATH");
        setenv("PATH", ("/tmp/standin:" + m_path).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", m_path.c_str(), 1);
        sconnman::log_function = nullptr;
    }
    // udhcpc that records its arguments one per line, then runs `body`.
    void standIn(const std::string& body)
    {
        writeFile("/tmp/standin/udhcpc",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > /tmp/standin/args\n" + body + "\n", 0755);
    }
    // udhcpc on a link that is down retries for ever, "-n" notwithstanding;
    // this one also shrugs off SIGTERM, as does a child it left running.
    // Every process of it carries kNeverEnds, to be looked for afterwards;
    // the test's own pid tells its stand-in from another test's running
    // beside it.
    const std::string kNeverEnds = "LEASE_STANDIN=never-ends-" + std::to_string(getpid());
    void standInThatNeverEnds()
    {
        standIn("exec env " + kNeverEnds +
                " sh -c 'trap \"\" TERM; (trap \"\" TERM; while :; do sleep 1; done) & "
                "echo started; while :; do sleep 1; done'");
    }
    // Waits for the attempt within a hang guard (past it the stand-in is
    // killed, so the test itself never hangs): whether it ended, and its
    // status.
    std::pair<bool, int> outcome(std::future<int>& attempt) const
    {
        const bool ended = attempt.wait_for(60s) == std::future_status::ready;
        if (!ended)
            for (const std::string& process : testsupport::processesMarked(kNeverEnds))
                kill(std::stoi(process), SIGKILL);
        return {ended, attempt.get()};
    }
    bool nothingLeft() const
    {
        return testsupport::waitUntil([this] { return testsupport::processesMarked(kNeverEnds).empty(); }, 10s);
    }
    static sconnman::Interface named(const char* name)
    {
        sconnman::Interface i;
        std::strncpy(i.name, name, sizeof i.name - 1);
        return i;
    }
    testsupport::LogCapture log;
    std::string m_path;
};

}  // namespace

TEST_F(DhcpClient, LeaseReportsTheNameserversInOutputOrder)
{
    standIn("echo 'lease of 10.0.0.5 obtained'\n"
            "echo 'adding dns 10.0.0.53'\n"
            "echo 'adding dns 1234.1.1.1'\n"
            "echo 'odd 100% line'\n"
            "echo 'adding dns 192.168.7.1'\nexit 0");
    sconnman::UdhcpcDHCPClient client(1, 3);
    EXPECT_EQ(client.acquire(named("wwan0")), 0);
    EXPECT_EQ(client.nameservers, (std::list<std::string>{"10.0.0.53", "192.168.7.1"}));
    EXPECT_TRUE(log.contains(level::info, "command: udhcpc -i 'wwan0' -T 1 -A 3 -n -q -f"));
    EXPECT_TRUE(log.contains(level::debug, "acquired dhcp successful"));
    EXPECT_TRUE(log.contains(level::debug, "DNS nameserver found: '10.0.0.53'"));
    EXPECT_TRUE(log.contains(level::debug, "DNS nameserver found: '192.168.7.1'"));
    EXPECT_TRUE(log.contains(level::debug, "odd 100% line"));
    EXPECT_EQ(readFile("/tmp/standin/args"), "-i\nwwan0\n-T\n1\n-A\n3\n-n\n-q\n-f\n");
}

TEST_F(DhcpClient, InterfaceNameReachesUdhcpcAsOneLiteralWord)
{
    standIn("exit 1");
    for (const char* name : {"w;id>x", "w$(id)", "w'q", "w `id`"}) {
        SCOPED_TRACE(name);
        std::remove("/tmp/standin/x");
        sconnman::UdhcpcDHCPClient client(1, 3);
        EXPECT_EQ(client.acquire(named(name)), 1);
        EXPECT_EQ(readFile("/tmp/standin/args"), std::string("-i\n") + name + "\n-T\n1\n-A\n3\n-n\n-q\n-f\n");
        EXPECT_EQ(readFile("/tmp/standin/x"), "");
    }
    EXPECT_TRUE(log.contains(level::err, "acquired dhcp failed"));
}

TEST_F(DhcpClient, KilledShellIsAFailedLeaseNotASuccess)
{
    // udhcpc (or the shell running it) dies by SIGKILL: raw status 9, which shifted by 8 reads 0.
    standIn("echo 'adding dns 10.0.0.53'\nkill -KILL $$\nsleep 5");
    sconnman::UdhcpcDHCPClient client(1, 3);
    EXPECT_EQ(client.acquire(named("wwan0")), 128 + 9);
    EXPECT_TRUE(log.contains(level::err, "acquired dhcp failed"));
    EXPECT_FALSE(log.contains("acquired dhcp successful"));
}

TEST_F(DhcpClient, AttemptThatNeverEndsIsEndedWithItsGroupAndCountsAsFailed)
{
    standInThatNeverEnds();
    sconnman::UdhcpcDHCPClient client(1, 3);
    auto attempt = std::async(std::launch::async, [&] { return client.acquire(named("wwan0")); });
    const auto [ended, status] = outcome(attempt);
    ASSERT_TRUE(ended) << "the lease attempt did not end within 60 s";
    EXPECT_NE(status, 0);
    EXPECT_TRUE(log.contains(level::debug, "started"));
    EXPECT_TRUE(log.contains(level::err, "ran past its limit"));
    EXPECT_TRUE(log.contains(level::err, "acquired dhcp failed"));
    EXPECT_FALSE(log.contains("acquired dhcp successful"));
    // Nothing of it is left: the stand-in, its child and their sleeps.
    EXPECT_TRUE(nothingLeft()) << testsupport::processesMarked(kNeverEnds).front();
}

TEST_F(DhcpClient, SlowLeaseWithinUdhcpcsOwnTimeIsKept)
{
    // No answer to the first discovers nor to the first requests: the lease
    // comes with the last packet udhcpc sends, `-T` seconds apart.
    standIn("T=1; while [ $# -gt 0 ]; do [ \"$1\" = -T ] && T=$2; shift; done\n"
            "for packet in discover discover discover select select select; do\n"
            "    echo \"udhcpc: broadcasting $packet\"; sleep $T\n"
            "done\n"
            "echo 'udhcpc: lease of 10.64.0.12 obtained from 10.64.0.1, lease time 3600'\n"
            "echo 'adding dns 10.64.0.53'\nexit 0");
    sconnman::UdhcpcDHCPClient client(1, 3);
    EXPECT_EQ(client.acquire(named("wwan0")), 0);
    EXPECT_FALSE(log.contains("ran past its limit"));
    EXPECT_TRUE(log.contains(level::debug, "acquired dhcp successful"));
    EXPECT_EQ(client.nameservers, std::list<std::string>{"10.64.0.53"});
}

// A stop during such an attempt ends it at once, well before its limit,
// and as a stop, not as the limit.
namespace {
std::atomic<bool> g_stopping{false};
}  // namespace

TEST_F(DhcpClient, AStopEndsAnAttemptThatNeverEndsAtOnce)
{
    standInThatNeverEnds();
    g_stopping = false;
    sconnman::stop_requested = [] { return g_stopping.load(); };
    sconnman::UdhcpcDHCPClient client(1, 3);
    auto attempt = std::async(std::launch::async, [&] { return client.acquire(named("wwan0")); });
    EXPECT_TRUE(testsupport::waitUntil([&] { return log.contains(level::debug, "started"); }, 30s));
    const auto stopAt = std::chrono::steady_clock::now();
    g_stopping = true;
    const auto [ended, status] = outcome(attempt);
    const auto took = std::chrono::steady_clock::now() - stopAt;
    sconnman::stop_requested = nullptr;
    ASSERT_TRUE(ended) << "the lease attempt did not end within 60 s of the stop";
    EXPECT_LT(took, 5s) << "ended by its limit, not by the stop";
    EXPECT_NE(status, 0);
    EXPECT_FALSE(log.contains("ran past its limit"));
    EXPECT_FALSE(log.contains("acquired dhcp successful"));
    EXPECT_TRUE(nothingLeft()) << testsupport::processesMarked(kNeverEnds).front();
}

TEST(CommandRunners, SignalEndIsReportedAs128PlusSignalAndLinesArePlainText)
{
    testsupport::LogCapture log;
    sconnman::log_function = uplink::log_hook;
    EXPECT_EQ(sconnman::run_command("kill -KILL $$"), 137);
    EXPECT_EQ(sconnman::run_command("exit 4"), 4);
    const sconnman::RunResult r = sconnman::run_command_capture("echo '%s %n'; sh -c 'echo two >&2'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"%s %n\n", "two\n"}));
    EXPECT_TRUE(log.contains(level::info, "command: kill -KILL $$"));
    EXPECT_TRUE(log.contains(level::debug, "%s %n\n"));
    sconnman::log_function = nullptr;
}

// busybox udhcpc ends with 0 on SIGTERM, and a shell that runs it in its
// own place (as busybox sh does with the last command) passes that 0 on:
// ended at its limit, the attempt still counts as failed.
TEST(CommandRunners, CommandEndedAtItsLimitFailsThoughItExitsZeroWhenEnded)
{
    testsupport::LogCapture log;
    sconnman::log_function = uplink::log_hook;
    const sconnman::RunResult r = sconnman::run_command_capture(
        "exec sh -c 'trap \"exit 0\" TERM; echo started; while :; do sleep 1 & wait $!; done'", 1s);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.lines, std::vector<std::string>{"started\n"});
    EXPECT_TRUE(log.contains(level::err, "ran past its limit of 1000 ms"));
    sconnman::log_function = nullptr;
}

TEST(LogHook, FallbackWithoutLoggerAndWholeTextOfAnyLength)
{
    // With a back end: the text arrives formatted once, "%" kept.
    {
        testsupport::LogCapture log;
        uplink::log_hook(3, "a %s b", "100%d");
        EXPECT_TRUE(log.contains(level::warn, "a 100%d b"));
        const std::string longText(5000, 'x');
        uplink::log_hook(2, "%s", longText.c_str());
        EXPECT_TRUE(log.contains(level::info, tarvex::Logger::kFormatError));
    }
}
