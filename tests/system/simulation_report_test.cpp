// The simulation's report (scripts/simulation/report.py) over logs that grow
// as a long run's do: tests/support/simulation_report_check.py builds the
// report over logs of its own in a temporary folder and checks it; this test
// runs each of its cases and shows what it printed.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// The check's output (standard output and error) and its exit code.
std::pair<std::string, int> runCheck(const std::string& name)
{
    const std::string command =
        "/usr/bin/python3 " TARVEX_TEST_SOURCE_DIR "/support/simulation_report_check.py " + name + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {"popen failed", -1};
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// The check's case `name` passes: it exits 0 with a line "ok".
void expectPasses(const std::string& name)
{
    const auto [output, code] = runCheck(name);
    EXPECT_EQ(code, 0) << output;
    EXPECT_TRUE(output.rfind("ok\n", 0) == 0 || output.find("\nok\n") != std::string::npos) << output;
}

}  // namespace

// Thirty steps of growth over ten minutes of the flight controller's clock,
// each step's last lines half written, the programs' output in several files
// and a login's tries among the server's frames: the figures after each step
// equal a whole read's, and a step reads no more than the logs gained.
TEST(SimulationReport, FiguresOfGrowingLogsReadOnlyWhatWasAdded)
{
    expectPasses("growing");
}

// A stream that stopped shows when it stopped (seconds of the run, from the
// logs' own times), however late the report looks; a frame the flight
// controller never sent does not count as the stream moving.
TEST(SimulationReport, LastMovedTimesComeFromTheLogs)
{
    expectPasses("last-moved");
}

// The flight controller's sent frames are kept only for a few minutes: a
// frame arriving later counts as changed.
TEST(SimulationReport, FrameArrivingMinutesLateCountsAsChanged)
{
    expectPasses("late-frame");
}

// Runs in which one thing stops part-way (tarvex frozen, the viewer frozen,
// its video gone while its page goes on reporting, its session renewed, the
// GPS slowed): each summary line about what should flow until the end is ok
// only when it still flowed in the run's last 10 s, at the rates of those
// seconds, and says when it last did; the video count covers every session.
TEST(SimulationReport, SummaryIsOkOnlyForWhatStillFlowsAtTheEnd)
{
    expectPasses("summary");
}

// A log that grows, is replaced (rotated) or cut shorter between two looks,
// also while half a line is held: the report's reader gives each line once,
// from the new log's start, and the run's copy equals the log.
TEST(SimulationReport, ReplacedOrShortenedLogIsReadAndCopiedAfresh)
{
    expectPasses("tail");
}
