// sandbox: --net
// Stopping the simulated board the ways a user does, as `scripts/run.sh`
// runs it: Ctrl-C during start-up and while it runs, the terminal closed
// (tmux kill-session), run.sh itself killed. Whatever the moment, nothing of
// the run is left a few seconds later: no process, no process in one of its
// namespaces, no loop device, no mount, no folder under /tmp; and Ctrl-C
// during start-up stops it there.
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "simulation_lab.h"

using namespace std::chrono_literals;
using testsupport::SimulationRun;

namespace {

struct Moment {
    const char* name;
    int sig;
    bool wholeGroup;  // the terminal signals its foreground group; kill hits run.sh alone
    std::chrono::seconds after;
    // When given, the moment is this line of the start-up (within `after`)
    // rather than a time: how long start-up takes depends on the machine.
    const char* line = nullptr;
};

void PrintTo(const Moment& moment, std::ostream* out)
{
    *out << moment.name;
}

class SimulationStop : public ::testing::TestWithParam<Moment> {};

}  // namespace

TEST_P(SimulationStop, LeavesNothingOfTheRun)
{
    const Moment& moment = GetParam();
    SimulationRun run({"--out", std::string(TARVEX_BUILD_DIR "/simulation-stop-") + moment.name});
    // Start-up until the moment: what it printed, what it holds.
    if (moment.line)
        run.readUntil(moment.line, moment.after);
    else
        run.readFor(moment.after);
    const bool begun = run.output().find("starting (Ctrl-C stops it at any moment)") != std::string::npos;
    run.noteNamespacesAndLoops();
    ASSERT_FALSE(run.processes().empty()) << run.output();
    if (moment.wholeGroup)
        run.signalGroup(moment.sig);
    else
        run.signalScript(moment.sig);
    const int code = run.finish(60s);
    EXPECT_EQ(run.waitForNothingLeft(20s), std::vector<std::string>{}) << run.output();
    if (moment.sig != SIGINT)
        return;
    const std::string& output = run.output();
    const bool lookedAt = output.find("What to look at") != std::string::npos;
    // Before the simulation began (run.sh checking its options, the sandbox
    // being made) Ctrl-C ends run.sh as any script; after, the run stops in
    // order and exits 0.
    if (begun) {
        EXPECT_EQ(code, 0) << output;
    }
    if (moment.after <= 2s || moment.line) {
        EXPECT_FALSE(lookedAt) << output;
    }
    if (output.find("stopped during start-up") != std::string::npos) {
        EXPECT_FALSE(lookedAt) << output;  // nothing more started
    } else if (begun) {
        EXPECT_TRUE(lookedAt && output.find("stopping: each program by its init script") != std::string::npos)
            << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, SimulationStop,
                         ::testing::Values(Moment{"ctrl_c_at_2s", SIGINT, true, 2s},
                                           Moment{"ctrl_c_while_booting", SIGINT, true, 30s, "starting the board: init scripts in order"},
                                           Moment{"ctrl_c_at_20s", SIGINT, true, 20s},
                                           Moment{"terminal_closed_at_10s", SIGHUP, true, 10s},
                                           Moment{"run_sh_killed_at_10s", SIGKILL, false, 10s}),
                         [](const auto& info) { return std::string(info.param.name); });
