#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/command_runner.h"
#include "tarvex/file_lock.h"
#include "wait_until.h"

using tarvex::level;
using testsupport::LogCapture;
using namespace std::chrono_literals;

TEST(CommandRunner, ReturnsTheExitCodeAndLogsOnlyTheCommandForSilentCommands)
{
    LogCapture log;
    EXPECT_EQ(execute_command("exit 3"), 3);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "command: exit 3");
    EXPECT_EQ(lines[0].lvl, level::info);
}

TEST(CommandRunner, MergesStderrIntoTheLoggedOutput)
{
    LogCapture log;
    EXPECT_EQ(execute_command("sh -c 'echo oops >&2'"), 0);
    EXPECT_TRUE(log.contains(level::debug, "oops\n"));
}

TEST(CommandRunner, LongLinesArriveInPiecesOfAtMost1023)
{
    LogCapture log;
    const execute_return r = execute_command_ret("head -c 3000 /dev/zero | tr '\\0' x; echo");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.output.size(), 3u);
    EXPECT_EQ(r.output[0], std::string(1023, 'x'));
    EXPECT_EQ(r.output[1], std::string(1023, 'x'));
    EXPECT_EQ(r.output[2], std::string(954, 'x') + "\n");
    int pieces = 0;
    for (const auto& l : log.lines())
        pieces += l.lvl == level::debug;
    EXPECT_EQ(pieces, 3);
}

// A command ended by a signal did not succeed.
TEST(CommandRunner, ACommandKilledBySignalReportsFailure)
{
    EXPECT_EQ(execute_command("kill -9 $$"), 128 + 9);
    EXPECT_EQ(execute_command_ret("kill -15 $$").status, 128 + 15);
}

TEST(CommandRunner, FormattedCommandsThatDoNotFitAreNotRun)
{
    LogCapture log;
    const std::string long_arg(1020, 'a');
    EXPECT_EQ(execute_command_format("touch /tmp/ran-%s", long_arg.c_str()), -1);
    const execute_return r = execute_command_ret("echo %s", long_arg.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.output.empty());
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(execute_command_format("exit %d", 7), 7);
    const execute_return ok = execute_command_ret("echo %s-%d", "ab", 5);
    ASSERT_EQ(ok.output.size(), 1u);
    EXPECT_EQ(ok.output[0], "ab-5\n");
}

TEST(CommandRunner, RedactedCommandsLogTheirShownText)
{
    LogCapture log;
    const execute_return r = execute_command_redacted("echo secret-is-$((6*7))", "echo <hidden>");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(log.contains(level::info, "command: echo <hidden>"));
    EXPECT_FALSE(log.contains("secret-is-$"));
}

TEST(CommandRunner, AFormatWithoutArgumentsIsTheCommandItself)
{
    LogCapture log;
    EXPECT_EQ(execute_command_format("exit 4"), 4);
    // Taken literally: no argument is looked for behind "%d".
    EXPECT_EQ(execute_command_format("echo 'a%db' > /tmp/percent"), 0);
    EXPECT_EQ(testsupport::readFile("/tmp/percent"), "a%db\n");
    EXPECT_TRUE(log.contains(level::info, "command: exit 4"));
    EXPECT_EQ(execute_command_format(std::string(1024, ' ').c_str()), -1);
}

namespace {

// What a child started by other means than the runner (a program's own
// fork and exec) has open, one "fd -> target" line each.
std::string descriptorsOfAChild()
{
    const int rc = std::system("ls -l /proc/self/fd < /dev/null > /tmp/child-fds 2>&1");
    EXPECT_EQ(rc, 0);
    return testsupport::readFile("/tmp/child-fds");
}

// The pipes in such a listing.
std::set<std::string> pipesIn(const std::string& listing)
{
    std::set<std::string> pipes;
    for (size_t at = listing.find("pipe:["); at != std::string::npos; at = listing.find("pipe:[", at + 1))
        pipes.insert(listing.substr(at, listing.find(']', at) - at + 1));
    return pipes;
}

std::string joined(const execute_return& r)
{
    std::string text;
    for (const auto& l : r.output)
        text += l;
    return text;
}

}  // namespace

// Children must not inherit the library's descriptors (locks, sockets, pipes).
TEST(CommandRunner, ChildrenInheritNoLibraryDescriptors)
{
    FileLock held("/tmp/held.lock", 0, 0);
    std::string listing = joined(execute_command_ret("ls -l /proc/$$/fd"));
    EXPECT_EQ(listing.find("held.lock"), std::string::npos) << listing;

    // After a write the lock's descriptor is that of the replacing file.
    held.writeToFile(std::string("content"));
    listing = joined(execute_command_ret("ls -l /proc/$$/fd"));
    EXPECT_EQ(listing.find("held.lock"), std::string::npos) << listing;
    listing = descriptorsOfAChild();
    EXPECT_EQ(listing.find("held.lock"), std::string::npos) << listing;
}

// A command's pipe stays open while it runs: a child started meanwhile by
// anyone must not get it (or the command would never see its end of file).
TEST(CommandRunner, AChildStartedWhileACommandRunsDoesNotGetItsPipe)
{
    // Pipes the test itself was started with.
    const std::set<std::string> before = pipesIn(descriptorsOfAChild());
    ASSERT_EQ(::mkfifo("/tmp/gate", 0600), 0);
    std::thread command([] { execute_command("cat /tmp/gate"); });
    // The fifo opens once cat reads it: the command's pipe is open by then.
    const int gate = ::open("/tmp/gate", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    const std::string listing = descriptorsOfAChild();
    ::close(gate);
    command.join();
    ::unlink("/tmp/gate");

    EXPECT_EQ(pipesIn(listing), before) << listing;
}

TEST(ShellQuote, AnyTextReachesTheCommandAsOneLiteralWord)
{
    const std::string cases[] = {"plain", "", "two words", "it's", "'';rm -rf /;''", "$(id) `id` $HOME", "a\\b\"c",
                                 "new\nline", "*?[glob]"};
    for (const auto& text : cases) {
        const std::string cmd = "printf %s " + shell_quote(text);
        const execute_return r = execute_command_ret(cmd.c_str());
        std::string out;
        for (const auto& piece : r.output)
            out += piece;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(out, text);
    }
}

namespace {

std::atomic<bool> g_stopping{false};
bool stopping()
{
    return g_stopping.load();
}

void toNowhere(level, const char*, const char*) {}
const tarvex::CommandLogSink kQuiet{toNowhere, false};

// Asks for the stop as soon as the command has said it started its child.
std::chrono::steady_clock::time_point g_stopAskedAt;
void stopOnceTheChildRuns(level, const char*, const char* text)
{
    if (std::strncmp(text, "child ", 6) == 0 && !g_stopping) {
        g_stopAskedAt = std::chrono::steady_clock::now();
        g_stopping = true;
    }
}
const tarvex::CommandLogSink kStopper{stopOnceTheChildRuns, false};

int openDescriptors()
{
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<int>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

// True while the process runs (a zombie or a reaped process does not).
bool runs(pid_t pid)
{
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

// A stop asked while a command runs ends the shell and everything it
// started, whatever they do with SIGTERM and their output, and the caller
// gets a failure status at once, with the output read so far.
TEST(CommandRunnerStop, EndsTheShellAndItsChildrenPromptly)
{
    struct Case {
        const char* name;
        const char* command;
        int status;
    };
    const Case cases[] = {
        {"child in the background", "sleep 30 & echo child $!; wait", 128 + SIGTERM},
        {"child in the foreground", "echo child $$; exec sleep 30", 128 + SIGTERM},
        {"output closed", "echo child $$; exec > /dev/null 2>&1; sleep 30", 128 + SIGTERM},
        // udhcpc's way: the shell runs it as a child and waits.
        {"stop signals ignored", "trap '' TERM INT; sleep 30 & echo child $!; wait", 128 + SIGKILL},
    };
    const int descriptors = openDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_stopping = false;
        const execute_return r = tarvex::run_command_logged(c.command, c.command, true, kStopper, stopping);
        ASSERT_TRUE(g_stopping);
        EXPECT_LT(std::chrono::steady_clock::now() - g_stopAskedAt, 1000ms);
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(r.output.size(), 1u);
        ASSERT_EQ(r.output[0].rfind("child ", 0), 0u) << r.output[0];
        const pid_t child = std::stoi(r.output[0].substr(6));
        EXPECT_TRUE(testsupport::waitUntil([&] { return !runs(child); }, 2s)) << "child " << child << " still runs";
        // The shell was reaped by the runner: no child of ours is left.
        int status = 0;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(openDescriptors(), descriptors);
    }
    g_stopping = false;
}

// Without a stop the command runs to its end; with a stop check that never
// fires the runner behaves as without one.
TEST(CommandRunnerStop, ACommandNotStoppedKeepsItsOutputAndStatus)
{
    g_stopping = false;
    const int descriptors = openDescriptors();
    execute_return r =
        tarvex::run_command_logged("echo one; sleep 0.2; printf three; exit 5", "x", true, kQuiet, stopping);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.output, (std::vector<std::string>{"one\n", "three"}));
    r = tarvex::run_command_logged("kill -KILL $$", "x", true, kQuiet, stopping);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(openDescriptors(), descriptors);
}

// A caller that blocks or ignores the stop signals for itself (as a program
// does around its start-up) must not pass that on to its commands.
TEST(CommandRunnerStop, CommandsStartWithDefaultStopSignals)
{
    testsupport::ChildProcess caller([] {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        std::signal(SIGINT, SIG_IGN);
        const execute_return r = execute_command_ret("grep -E '^Sig(Blk|Ign)' /proc/self/status");
        std::string text;
        for (const auto& piece : r.output)
            text += piece;
        const auto mask = [&](const char* name) {
            const auto at = text.find(name);
            return at == std::string::npos ? ~0ULL : std::stoull(text.substr(at + 8, 16), nullptr, 16);
        };
        const unsigned long long stopBits = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1));
        const bool clean = (mask("SigBlk:\t") & stopBits) == 0 && (mask("SigIgn:\t") & stopBits) == 0;
        if (!clean)
            std::fputs(text.c_str(), stderr);
        return clean ? 0 : 1;
    });
    EXPECT_EQ(caller.wait(), 0);
}
