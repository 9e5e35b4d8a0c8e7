/*
 * Tests tarvex::Logger in three states. With no back end installed, lines go to standard error
 * with a [FALLBACK] prefix. With LogCapture's back end, the test sees the text and level of each
 * line. The real Std and Spd back ends are installed inside runInChild, so the logger slot and the
 * spdlog registry start empty. Formatting is checked at the 4095/4096-character boundary, on empty
 * results and on formats without arguments. The Spd cases cover filtering, removal of old rotated
 * logs at level off, clamping of sizes and counts, rotation, descriptors seen by child commands,
 * out-of-range levels, the backtrace, a failed re-init and flushing at exit.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/command_runner.h"
#include "tarvex/logger.h"
#include "tarvex/spd_logger.h"

using tarvex::level;
using tarvex::Logger;
using tarvex::LoggerType;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::runInChild;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// Each test that installs a real back end does so in a child process, so the
// spdlog registry and the logger slot start empty every time.
std::string stderrOf(const std::function<void()>& body)
{
    // gtest's capture redirects stderr only while body runs, so the returned string holds just
    // what body wrote.
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(LoggerFallback, WritesEveryLevelToStderrWithPrefix)
{
    // No back end may be installed in this process, or the lines would not reach stderr.
    ASSERT_FALSE(Logger::_ilogger);
    const std::string err = stderrOf([] {
        Logger::log(level::trace, "trace %d", 1);
        Logger::log(level::critical, "crit %s", "x");
    });
    // The level is not shown: trace and critical both give only the prefix and the text.
    EXPECT_EQ(err, "[FALLBACK] trace 1\n[FALLBACK] crit x\n");
}

TEST(LoggerFallback, ReplacesUnloggableTextsWithTheErrorLine)
{
    // The boundary lies between 4095 and 4096 characters: 4095 is printed whole, while 4096 is
    // replaced by the error line.
    const std::string full(4095, 'a');
    const std::string over(4096, 'b');
    struct Case {
        std::function<void()> log;
        std::string expected;
    } cases[] = {
        {[&] { Logger::log(level::info, "%s", full.c_str()); }, "[FALLBACK] " + full + "\n"},
        {[&] { Logger::log(level::info, "%s", over.c_str()); }, "[FALLBACK] Log message formatting error\n"},
        {[&] { Logger::log(level::info, "%s", ""); }, "[FALLBACK] Log message formatting error\n"},
        {[&] { Logger::log(level::info, "100% literal"); }, "[FALLBACK] 100% literal\n"},
    };
    // An empty formatted result also counts as an error. A format with no arguments is written as
    // it stands, so its % stays.
    for (const auto& c : cases)
        EXPECT_EQ(stderrOf(c.log), c.expected);
}

TEST(LoggerFormatting, BackEndGetsWholeLinesOrTheErrorText)
{
    LogCapture capture;
    const std::string full(4095, 'a');
    Logger::log(level::warn, "%s", full.c_str());
    // full plus "b" makes 4096 characters, so the back end gets kFormatError instead of a cut
    // line, still at the caller's warn level.
    Logger::log(level::warn, "%s%s", full.c_str(), "b");
    Logger::log(level::err, "%s", "");
    Logger::log(level::info, "50% of %d");  // no arguments: printed literally
    Logger::log(level::debug, "n=%d s=%s", 7, "x");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, full);
    EXPECT_EQ(lines[1].text, Logger::kFormatError);
    EXPECT_EQ(lines[1].lvl, level::warn);
    EXPECT_EQ(lines[2].text, Logger::kFormatError);
    EXPECT_EQ(lines[3].text, "50% of %d");
    EXPECT_EQ(lines[4].text, "n=7 s=x");
    EXPECT_EQ(lines[4].lvl, level::debug);
}

TEST(LoggerFormatting, LinesFromManyThreadsNeverInterleave)
{
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Logger::log(level::info, "thread %d line %d end", t, i);
        });
    for (auto& th : threads)
        th.join();
    const auto lines = capture.texts();
    // Four threads times 200 lines give 800. Every line must start with "thread " and end with "
    // end", so no two lines were spliced together.
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines)
        EXPECT_TRUE(l.rfind("thread ", 0) == 0 && l.find(" end") == l.size() - 4) << l;
}

TEST(StdLogger, WritesEveryLevelToStdoutUndecorated)
{
    EXPECT_EQ(runInChild([] {
                  testing::internal::CaptureStdout();
                  // The trace line still prints although the level is critical, and no file is
                  // created at the given path.
                  Logger::init("std", "/opt/tarvex/std.log", LoggerType::Std, level::critical, 1, 1);
                  Logger::log(level::trace, "low %d", 1);
                  Logger::log(level::critical, "high");
                  Logger::flush();
                  const std::string out = testing::internal::GetCapturedStdout();
                  return out == "low 1\nhigh\n" && !fs::exists("/opt/tarvex/std.log") ? 0 : 1;
              }),
              0);
}

TEST(SpdLogger, WritesFilteredLinesToTheRotatingFile)
{
    EXPECT_EQ(runInChild([] {
                  // With an empty directory, the log goes to /opt/tarvex/prog.log, as the read
                  // below shows.
                  Logger::init_cleanup("prog", "", LoggerType::Spd, level::info, 1024, 3);
                  Logger::log(level::debug, "hidden line");
                  Logger::log(level::warn, "shown %d", 42);
                  Logger::flush();
                  const std::string text = readFile("/opt/tarvex/prog.log");
                  return text.find("shown 42") != std::string::npos && text.find("hidden") == std::string::npos ? 0
                                                                                                                : 1;
              }),
              0);
}

TEST(SpdLogger, LevelOffRemovesOldLogsOfThatProgramOnly)
{
    for (const char* f : {"tarvex.log", "tarvex.1.log", "tarvex.2.log", "other.log", "tarvex-connect.log"})
        writeFile(std::string("/opt/tarvex/") + f, "old\n");

    EXPECT_EQ(runInChild([] {
                  // Level off deletes the program's rotated files and leaves its main log at zero
                  // bytes. other.log and tarvex-connect.log are kept, since the latter differs
                  // after the dash.
                  Logger::init_cleanup("tarvex", "", LoggerType::Spd, level::off, 1024, 3);
                  return 0;
              }),
              0);
    EXPECT_TRUE(fs::exists("/opt/tarvex/tarvex.log"));
    EXPECT_EQ(fs::file_size("/opt/tarvex/tarvex.log"), 0u);
    EXPECT_FALSE(fs::exists("/opt/tarvex/tarvex.1.log"));
    EXPECT_FALSE(fs::exists("/opt/tarvex/tarvex.2.log"));
    EXPECT_TRUE(fs::exists("/opt/tarvex/other.log"));
    EXPECT_TRUE(fs::exists("/opt/tarvex/tarvex-connect.log"));
}

TEST(SpdLogger, OtherLevelsRemoveNothing)
{
    writeFile("/opt/tarvex/keep.1.log", "old\n");
    EXPECT_EQ(runInChild([] {
                  // Any level other than off leaves old rotated files alone.
                  Logger::init_cleanup("keep", "", LoggerType::Spd, level::trace, 1024, 3);
                  return 0;
              }),
              0);
    EXPECT_EQ(readFile("/opt/tarvex/keep.1.log"), "old\n");
}

// A directory or name with shell syntax in it must stay a path.
TEST(SpdLogger, CleanupQuotesDirectoryAndName)
{
    fs::create_directories("/opt/tarvex/a b");
    writeFile("/opt/tarvex/a b/x;touch pwned.log", "old\n");
    writeFile("/opt/tarvex/a b/other.log", "keep\n");
    EXPECT_EQ(runInChild([] {
                  chdir("/opt/tarvex");
                  // The name holds a semicolon and the directory a space. The unquoted path would
                  // have the shell run touch in /opt/tarvex, so the checks below test that both
                  // stay part of the path.
                  Logger::init_cleanup("x;touch pwned", "/opt/tarvex/a b", LoggerType::Spd, level::off, 1024, 3);
                  return 0;
              }),
              0);
    EXPECT_FALSE(fs::exists("/opt/tarvex/pwned"));
    EXPECT_FALSE(fs::exists("/opt/tarvex/pwned.log"));
    EXPECT_TRUE(fs::exists("/opt/tarvex/a b/other.log"));
    EXPECT_TRUE(fs::exists("/opt/tarvex/a b/x;touch pwned.log"));  // recreated, empty
    EXPECT_EQ(fs::file_size("/opt/tarvex/a b/x;touch pwned.log"), 0u);
}

// Settings values that spdlog would refuse must not stop a program at start.
TEST(SpdLogger, OutOfRangeSizesAndCountsAreClampedNotFatal)
{
    struct Case {
        unsigned size_kib;
        unsigned files;
    } cases[] = {{0, 3}, {4u * 1024 * 1024, 3}, {UINT_MAX, 3}, {1024, 0}, {1024, 300000}};
    for (const auto& c : cases) {
        EXPECT_EQ(runInChild([&] {
                      Logger::init("clamp", "/opt/tarvex/clamp.log", LoggerType::Spd, level::info, c.size_kib,
                                   c.files);
                      Logger::log(level::info, "alive");
                      Logger::flush();
                      return readFile("/opt/tarvex/clamp.log").find("alive") != std::string::npos ? 0 : 1;
                  }),
                  0)
            << c.size_kib << " KiB, " << c.files << " files";
    }
}

// 4194304 KiB is 2^32 bytes: cut to 32 bits it would be 0, and the file
// would rotate after every line.
TEST(SpdLogger, RotatesAtTheConfiguredSize)
{
    const struct {
        unsigned size_kib;
        bool rotated;
    } cases[] = {{1, true}, {4194304, false}};
    // A 1 KiB limit must rotate within 100 lines, leaving a .1.log and a main file of at most 1024
    // bytes. 4194304 KiB must not rotate at all.
    for (const auto& c : cases) {
        EXPECT_EQ(runInChild([&] {
                      const std::string name = "rot" + std::to_string(c.size_kib);
                      const std::string base = "/opt/tarvex/" + name;
                      Logger::init(name, base + ".log", LoggerType::Spd, level::info, c.size_kib, 2);
                      for (int i = 0; i < 100; ++i)
                          Logger::log(level::info, "line %d of some length to fill a kibibyte quickly", i);
                      Logger::flush();
                      const bool small = fs::file_size(base + ".log") <= 1024;
                      return fs::exists(base + ".1.log") == c.rotated && small == c.rotated ? 0 : 1;
                  }),
                  0)
            << c.size_kib << " KiB";
    }
}

// The log file stays the program's own: no command it runs gets it open,
// not after a rotation either.
TEST(SpdLogger, CommandsDoNotInheritTheLogFile)
{
    EXPECT_EQ(runInChild([] {
                  // With 1 KiB files, the 80 lines rotate during the loop, so the second listing
                  // checks the file reopened after rotation.
                  Logger::init_cleanup("fds", "", LoggerType::Spd, level::info, 1, 2);
                  for (int round = 0; round < 2; ++round) {
                      for (int i = 0; i < 40; ++i)
                          Logger::log(level::info, "line %d of some length to fill a kibibyte quickly", i);
                      // $$ is the shell's own pid, so the listing shows the descriptors the
                      // command inherited. Any entry naming "fds." means the log file was passed
                      // on.
                      const execute_return listing = execute_command_ret("ls -l /proc/$$/fd");
                      if (listing.status != 0)
                          return 2;
                      for (const auto& line : listing.output)
                          if (line.find("fds.") != std::string::npos)
                              return 1;
                  }
                  // Return codes 2 and 3 separate a failed listing and a missing rotation from a
                  // passed-on descriptor, which returns 1.
                  return fs::exists("/opt/tarvex/fds.1.log") ? 0 : 3;
              }),
              0);
}

TEST(SpdLogger, LevelsOutsideTheRangeSilenceEverything)
{
    for (int lvl : {-1, 7, 100}) {
        EXPECT_EQ(runInChild([lvl] {
                      Logger::init("silent", "/opt/tarvex/silent.log", LoggerType::Spd, static_cast<level>(lvl), 1024,
                                   1);
                      Logger::log(level::critical, "must not appear");
                      Logger::flush();
                      return readFile("/opt/tarvex/silent.log").empty() ? 0 : 1;
                  }),
                  0)
            << lvl;
    }
    // An out-of-range value such as -5 maps to 7, above the value 6 that level::off maps to.
    EXPECT_EQ(static_cast<int>(tarvex::SpdLogger::to_spdlog_level(static_cast<level>(-5))), 7);
    EXPECT_EQ(static_cast<int>(tarvex::SpdLogger::to_spdlog_level(level::off)), 6);
}

TEST(SpdLogger, BacktraceDumpsTheLastTenLinesOfEveryLevel)
{
    EXPECT_EQ(runInChild([] {
                  Logger::init("bt", "/opt/tarvex/bt.log", LoggerType::Spd, level::err, 1024, 1);
                  for (int i = 0; i < 15; ++i)
                      Logger::log(level::debug, "debug line %d", i);
                  Logger::dump_backtrace();
                  Logger::flush();
                  const std::string text = readFile("/opt/tarvex/bt.log");
                  return text.find("debug line 14") != std::string::npos &&
                                 text.find("debug line 5") != std::string::npos &&
                                 text.find("debug line 4") == std::string::npos
                             ? 0
                             : 1;
              }),
              0);
}

TEST(SpdLogger, AFailedInitKeepsThePreviousBackEnd)
{
    EXPECT_EQ(runInChild([] {
                  Logger::init("first", "/opt/tarvex/first.log", LoggerType::Spd, level::info, 1024, 1);
                  try {
                      // This path puts a directory inside the existing file first.log, so opening
                      // it throws. Returning 1 flags an init that succeeded anyway.
                      Logger::init("second", "/opt/tarvex/first.log/second.log", LoggerType::Spd, level::info, 1024, 1);
                      return 1;
                  } catch (const std::exception&) {
                  }
                  Logger::log(level::info, "still here");
                  Logger::flush();
                  return readFile("/opt/tarvex/first.log").find("still here") != std::string::npos ? 0 : 2;
              }),
              0);
}

// The library destroys its logger slot at exit, after spdlog's own statics
// are gone: a normal exit must neither crash nor lose the last lines.
TEST(SpdLogger, ANormalExitKeepsTheLastLines)
{
    EXPECT_EQ(runInChild([] {
                  Logger::init_cleanup("bye", "", LoggerType::Spd, level::info, 1024, 2);
                  Logger::log(level::info, "last words");
                  // No explicit flush comes before exit, so "last words" reaches the file only if
                  // the lines are flushed during exit.
                  std::exit(0);
                  return 1;
              }),
              0);
    EXPECT_NE(readFile("/opt/tarvex/bye.log").find("last words"), std::string::npos);
}
