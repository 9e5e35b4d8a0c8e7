#pragma once
// One run of the whole simulated board as a user starts it: `bash
// scripts/run.sh OPTIONS` on the tree this build made (or building a given
// source tree itself), in a process group of its own (the terminal's
// foreground group: Ctrl-C and a closed terminal signal all of it). Every process of the run carries a mark in its
// environment, so what it leaves behind can be listed from /proc.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "peer_process.h"

namespace testsupport {

// The root folder of the tests' runs (run.sh's TARVEX_RUN_ROOT): told apart
// from a person's (/tmp/tarvex-simulation.*) by scripts/host-files.sh, the
// test run's check of the host's fixed paths.
inline constexpr const char* kTestRunRoot = "/tmp/tarvex-test-simulation.XXXXXX";

// A limit on a wait for the run's own progress (its start-up, a page's
// video, its stop): it only guards a hang. A loaded two-core machine takes
// minutes where a quiet one takes seconds.
inline constexpr std::chrono::seconds kHangGuard{300};

// run.sh's environment for a run that ends by itself: a figure still
// missing at the end of --for gets this long (TARVEX_RUN_GRACE) before the
// summary calls it missing, so that a loaded machine's late start-up makes
// the run longer instead of failing it. A case whose figures are meant to go
// missing leaves it out.
inline const std::string kWaitForFigures = "TARVEX_RUN_GRACE=600";
// How long such a run may take to end: its --for, the grace and its stop.
inline constexpr std::chrono::seconds kRunEndsByItself{900};

// How run.sh is started, besides its options.
struct RunSetup {
    // The run's root folder, a template ending in XXXXXX; "" leaves run.sh's
    // own, a person's run's.
    std::string root = kTestRunRoot;
    // More of run.sh's environment ("NAME=value").
    std::vector<std::string> environment = {};
    // A source tree whose scripts/run.sh builds its programs itself; ""
    // runs this tree's scripts/run.sh on the programs of this build.
    std::string source = {};
};

class SimulationRun {
public:
    explicit SimulationRun(const std::vector<std::string>& options, RunSetup setup = {});

    // Reads the output until a line contains `text` (true) or `timeout` passes.
    bool readUntil(const std::string& text, std::chrono::seconds timeout);
    // Reads the output until `wanted` holds for a line (true) or `timeout` passes.
    bool readUntil(const std::function<bool(const std::string&)>& wanted, std::chrono::seconds timeout);
    // Reads the output for `duration`.
    void readFor(std::chrono::seconds duration);
    // Reads the output to its end; run.sh's exit code, or -1 after `timeout`.
    int finish(std::chrono::seconds timeout);
    // As finish(), and `leftAtExit` gets what of the run still existed (as
    // leftovers() tells it, loop devices aside) the moment run.sh returned.
    int finish(std::chrono::seconds timeout, std::vector<std::string>& leftAtExit);
    const std::string& output() const { return m_output; }
    // Ctrl-C or a closed terminal: `sig` to the whole group.
    void signalGroup(int sig);
    // `sig` to run.sh alone.
    void signalScript(int sig);
    // `sig` to the sandbox run.sh started alone (run.sh outlives the
    // signal and ends with the sandbox's exit code); false when none runs.
    bool signalSandbox(int sig);

    // The run's processes ("pid name"), read from /proc.
    std::vector<std::string> processes() const;
    // The processes in the namespaces the run's processes hold (those not
    // this test's own), and the loop devices of its mounts.
    void noteNamespacesAndLoops();
    // What of the run still exists: its processes, a process noted in one of
    // its namespaces, a loop device of its mounts still bound, a mount or a
    // folder of its root under /tmp.
    std::vector<std::string> leftovers() const;
    // Waits up to `timeout` for leftovers() to be empty; what is left.
    std::vector<std::string> waitForNothingLeft(std::chrono::seconds timeout) const;

private:
    std::string m_mark;
    std::string m_root;  // the root folder's path up to its XXXXXX
    PeerProcess m_process;
    std::string m_output;
    std::map<std::string, std::string> m_members;  // "pid start time": the kind of namespace shared
    std::map<std::string, std::pair<uint64_t, uint64_t>> m_loops;  // device: backing file's device and inode
};

// The exit code the run printed for a program ("  NAME   exit code N ..."),
// or "" when it printed none.
std::string exitCodeShown(const std::string& output, const std::string& program);

// The summary's line for `what` ("  ok       WHAT: figure" or "  MISSING  WHAT: ..."),
// or "" when the summary has none.
std::string summaryLine(const std::string& output, const std::string& what);

}  // namespace testsupport
