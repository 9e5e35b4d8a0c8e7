// sandbox: --net
// A run stopped while every program of the board is slow to end, as on a
// loaded machine (a sanitized program's exit then takes seconds): run.sh's
// TARVEX_RUN_SLOW_STOP passes each program its SIGTERM seconds late. The
// stop still prints its whole record before run.sh returns (every
// program's exit code, the summary of --for, and what stopped the run),
// ends as the signal would have ended it, and leaves nothing of the run.
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulation_lab.h"

using namespace std::chrono_literals;
using testsupport::kHangGuard;
using testsupport::SimulationRun;

namespace {

struct SlowStop {
    const char* name;
    int sig;
    const char* signalName;
    // Who gets the signal: run.sh's whole group (a terminal's), or run.sh
    // alone (kill).
    bool toGroup;
};

void PrintTo(const SlowStop& stop, std::ostream* out)
{
    *out << stop.name;
}

class SimulationSlowStop : public ::testing::TestWithParam<SlowStop> {};

// Each program takes this long to end after its SIGTERM: less than the 6 s
// its init script waits before SIGKILL, so every program ends by itself.
// The six stops one after another would take 24 s and more.
const std::string kSlowStop = "TARVEX_RUN_SLOW_STOP=4";

}  // namespace

TEST_P(SimulationSlowStop, PrintsTheWholeRecordBeforeReturning)
{
    const SlowStop& stop = GetParam();
    SimulationRun run({"--for", "300", "--out", std::string(TARVEX_BUILD_DIR "/simulation-slow-stop-") + stop.name},
                      {.environment = {kSlowStop}});
    ASSERT_TRUE(run.readUntil("What to look at", kHangGuard)) << run.output();
    run.noteNamespacesAndLoops();
    if (stop.toGroup)
        run.signalGroup(stop.sig);
    else
        run.signalScript(stop.sig);
    std::vector<std::string> leftAtExit;
    const int code = run.finish(kHangGuard, leftAtExit);
    const std::string& output = run.output();
    EXPECT_EQ(code, 128 + stop.sig) << output;
    for (const char* program : {"S81tarvex-updater", "S80tarvex-connect", "_S84tarvex", "_S83streamer",
                                "S82ffmpeg-rtsp-restreamer", "pellary"})
        EXPECT_NE(testsupport::exitCodeShown(output, program), "") << program << "\n" << output;
    // The summary, and after it what stopped the run.
    const auto summary = output.find("\nSummary:\n");
    EXPECT_NE(summary, std::string::npos) << output;
    const std::string stoppedBy = std::string("stopped by ") + stop.signalName +
                                  " before the end of --for 300: exit code " + std::to_string(128 + stop.sig);
    EXPECT_NE(output.find(stoppedBy, summary == std::string::npos ? 0 : summary), std::string::npos) << output;
    EXPECT_EQ(output.find("second Ctrl-C"), std::string::npos) << output;
    EXPECT_EQ(leftAtExit, std::vector<std::string>{}) << output;
    EXPECT_EQ(run.waitForNothingLeft(20s), std::vector<std::string>{}) << output;
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulationSlowStop,
                         ::testing::Values(SlowStop{"sigterm_to_run_sh", SIGTERM, "SIGTERM", false},
                                           SlowStop{"sigterm_to_group", SIGTERM, "SIGTERM", true},
                                           SlowStop{"terminal_closed", SIGHUP, "SIGHUP", true},
                                           SlowStop{"ctrl_c", SIGINT, "SIGINT", true}),
                         [](const auto& info) { return std::string(info.param.name); });
