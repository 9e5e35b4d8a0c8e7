#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tarvex/command_runner.h"
#include "tarvex/file_lock.h"

using tarvex::level;
using testsupport::LogCapture;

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

// Children must not inherit the library's descriptors (locks, sockets).
TEST(CommandRunner, ChildrenInheritNoLibraryDescriptors)
{
    FileLock held("/tmp/held.lock", 0, 0);
    const execute_return r = execute_command_ret("ls -l /proc/$$/fd");
    std::string listing;
    for (const auto& l : r.output)
        listing += l;
    EXPECT_EQ(listing.find("held.lock"), std::string::npos) << listing;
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
