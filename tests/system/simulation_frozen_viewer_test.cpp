// sandbox: --net
// A short `scripts/run.sh --for` run whose built-in viewer freezes (every
// chromium process of it stopped with SIGSTOP) for the second half: its
// video, its telemetry and its sticks stop while the rest of the board goes
// on. A count above zero is not enough: the summary says MISSING for what
// stopped, and when it last moved, the run is not "all shown" and exits 1,
// while what still flowed is ok.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "simulation_lab.h"

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::SimulationRun;
using testsupport::summaryLine;

namespace {

// The parent of process `pid`, or -1.
pid_t parentOf(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

// The built-in viewer's chromium processes: the browser, a run's process,
// and every process below it (its zygote and renderers, which rewrite their
// command line and environment, carry the run's mark no more).
std::vector<pid_t> viewerProcesses(const SimulationRun& run)
{
    std::set<pid_t> found;
    for (const auto& process : run.processes()) {
        const std::string pid = process.substr(0, process.find(' '));
        const std::string command = readFile("/proc/" + pid + "/cmdline");
        const std::string program = command.substr(0, command.find('\0'));
        if (program.find("chromium") != std::string::npos)
            found.insert(static_cast<pid_t>(std::stol(pid)));
    }
    for (bool grew = !found.empty(); grew;) {
        grew = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const auto pid = static_cast<pid_t>(std::stol(name));
            if (!found.count(pid) && found.count(parentOf(pid)))
                grew = found.insert(pid).second || grew;
        }
    }
    return {found.begin(), found.end()};
}

// The "last at N s" of a summary line, or -1.
int lastAt(const std::string& line)
{
    static const std::regex last(R"(, last at (-?\d+) s)");
    std::smatch m;
    return std::regex_search(line, m, last) ? std::stoi(m[1]) : -1;
}

// The run's time of the first status line whose viewer video count is
// `frames`, or -1: once the count stopped there, it last moved no later.
int firstShowing(const std::string& output, int frames)
{
    static const std::regex status(R"((\d+) s  login .* viewer video (\d+) telemetry)");
    for (std::sregex_iterator it(output.begin(), output.end(), status), end; it != end; ++it)
        if (std::stoi((*it)[2]) == frames)
            return std::stoi((*it)[1]);
    return -1;
}

// The count at the start of a summary line's figure ("507 frames ..."), or -1.
int countOf(const std::string& line)
{
    static const std::regex count(R"(: (\d+) frames)");
    std::smatch m;
    return std::regex_search(line, m, count) ? std::stoi(m[1]) : -1;
}

}  // namespace

TEST(SimulationFrozenViewer, WhatStoppedIsMissingAndSaysWhenItLastMoved)
{
    SimulationRun run({"--for", "150", "--out", TARVEX_BUILD_DIR "/simulation-test/FrozenViewer"});
    // The first status line from 30 s on with the viewer's video playing
    // (a loaded machine starts the viewer late).
    static const std::regex status(R"((\d+) s  login .* viewer video (\d+) telemetry)");
    int frozenAt = -1;
    ASSERT_TRUE(run.readUntil(
        [&](const std::string& line) {
            std::smatch m;
            if (!std::regex_search(line, m, status) || std::stoi(m[1]) < 30 || std::stoi(m[2]) == 0)
                return false;
            frozenAt = std::stoi(m[1]);
            return true;
        },
        240s))
        << run.output();
    // The run's last FLOWING_S (10 s) must come well after the freeze.
    ASSERT_LE(frozenAt, 125) << "the viewer's video started too late in the run to freeze it\n" << run.output();
    const auto viewer = viewerProcesses(run);
    ASSERT_FALSE(viewer.empty()) << "no chromium process in the run";
    for (const pid_t pid : viewer)
        ::kill(pid, SIGSTOP);

    const int code = run.finish(300s);
    const std::string& output = run.output();
    EXPECT_EQ(code, 1) << output;
    EXPECT_EQ(output.find("\nall shown"), std::string::npos) << output;
    EXPECT_NE(output.find("something is missing"), std::string::npos) << output;
    // What the frozen page had to keep flowing: missing, its last movement
    // at about the freeze. The freeze comes a moment after the status line
    // read above (later still on a loaded machine, where the test reads the
    // output behind the run): it is bounded by the first status line that
    // shows the video's final count, plus the page's 2 s between reports
    // (the sticks go on ten times a second until the freeze).
    const int stalledBy = firstShowing(output, countOf(summaryLine(output, "viewer decoding video")));
    ASSERT_GE(stalledBy, frozenAt) << output;
    for (const std::string what :
         {"viewer decoding video", "telemetry on the viewer's channel", "joystick reaching the flight controller"}) {
        const std::string line = summaryLine(output, what);
        EXPECT_EQ(line.rfind("  MISSING ", 0), 0u) << what << "\n" << output;
        const int last = lastAt(line);
        EXPECT_GE(last, frozenAt - 10) << line;
        EXPECT_LE(last, stalledBy + 3) << line << "\n(the video's count stopped by " << stalledBy << " s)";
    }
    // What did not depend on the page still flowed to the end.
    for (const std::string what : {"frames relayed to the server", "frames relayed to the ground station (9020)"}) {
        const std::string line = summaryLine(output, what);
        EXPECT_EQ(line.rfind("  ok ", 0), 0u) << what << "\n" << output;
        EXPECT_GT(lastAt(line), 50) << line;
    }
}
