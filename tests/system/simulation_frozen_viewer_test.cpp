// sandbox: --net
// `scripts/run.sh --for` runs in which one party freezes (its processes
// stopped with SIGSTOP) for their last 40 s while the rest of the board goes
// on: the built-in viewer (every chromium process of it: its
// video, its telemetry and its sticks stop), or tarvex (the flight link:
// the frames relayed to the server and the ground station, the flight data
// there, the sticks at the flight controller). A count above zero, a rate
// over the whole run or a login answered once is not enough: the summary
// says MISSING for what stopped, and when it last moved, the run is not
// "all shown", while what still flowed is ok. The run is ended by Ctrl-C 40 s
// after the freeze, its --for only guarding a hang, so that a loaded
// machine's late start-up makes it longer instead of leaving too little of
// it after the freeze.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "simulation_lab.h"

using namespace std::chrono_literals;
using testsupport::kHangGuard;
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

// Whether a program (the first word of a command line) is the one meant.
using Program = std::function<bool(const std::string&)>;

// The run's processes whose program (the first word of their command line)
// `is`, and with `below`, every process below them too (chromium's zygote
// and renderers rewrite their command line and environment: they carry the
// run's mark no more).
std::vector<pid_t> processesOf(const SimulationRun& run, const Program& is, bool below)
{
    std::set<pid_t> found;
    for (const auto& process : run.processes()) {
        const std::string pid = process.substr(0, process.find(' '));
        const std::string command = readFile("/proc/" + pid + "/cmdline");
        if (is(command.substr(0, command.find('\0'))))
            found.insert(static_cast<pid_t>(std::stol(pid)));
    }
    for (bool grew = below && !found.empty(); grew;) {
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

// The run's time of the first status line whose figure `field` ("viewer
// video", "fc->gs") is `count`, or -1: once the count stopped there, it
// last moved no later.
int firstShowing(const std::string& output, const std::string& field, int count)
{
    const std::regex status(R"((\d+) s  login .* )" + field + R"( (\d+) )");
    for (std::sregex_iterator it(output.begin(), output.end(), status), end; it != end; ++it)
        if (std::stoi((*it)[2]) == count)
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

// How long the run goes on after the freeze: well past the summary's last
// 10 s.
constexpr int kFrozenFor = 40;

// A run whose processes of `program` (and with `below`, those below them)
// are stopped with SIGSTOP once its first status line from 30 s on shows
// the viewer's video playing (a loaded machine starts the viewer late), and
// stopped by Ctrl-C once a status line shows kFrozenFor seconds since;
// read to its end: `frozenAt` gets that line's time.
void freezeOnceVideoPlays(SimulationRun& run, const Program& program, bool below, int& frozenAt)
{
    static const std::regex status(R"((\d+) s  login .* viewer video (\d+) telemetry)");
    ASSERT_TRUE(run.readUntil(
        [&](const std::string& line) {
            std::smatch m;
            if (!std::regex_search(line, m, status) || std::stoi(m[1]) < 30 || std::stoi(m[2]) == 0)
                return false;
            frozenAt = std::stoi(m[1]);
            return true;
        },
        kHangGuard))
        << run.output();
    const auto pids = processesOf(run, program, below);
    ASSERT_FALSE(pids.empty()) << "no process to freeze in the run";
    for (const pid_t pid : pids)
        ::kill(pid, SIGSTOP);
    static const std::regex time(R"((\d+) s  login )");
    EXPECT_TRUE(run.readUntil(
        [&](const std::string& line) {
            std::smatch m;
            return std::regex_search(line, m, time) && std::stoi(m[1]) >= frozenAt + kFrozenFor;
        },
        kHangGuard))
        << run.output();
    run.signalGroup(SIGINT);
    const int code = run.finish(kHangGuard);
    const std::string& output = run.output();
    EXPECT_EQ(code, 128 + SIGINT) << output;
    EXPECT_EQ(output.find("\nall shown"), std::string::npos) << output;
    EXPECT_NE(output.find("something is missing"), std::string::npos) << output;
}

// The summary lines `what` are MISSING, each saying it last moved at about
// the freeze. The freeze comes a moment after the status line read at
// `frozenAt` (later still on a loaded machine, where the test reads the
// output behind the run): it is bounded by `stalledBy`, the first status
// line that shows a count of what stopped at its final value, plus the
// page's 2 s between reports.
void expectStoppedAtFreeze(const std::string& output, const std::vector<std::string>& what, int frozenAt,
                           int stalledBy)
{
    ASSERT_GE(stalledBy, frozenAt) << output;
    for (const std::string& name : what) {
        const std::string line = summaryLine(output, name);
        EXPECT_EQ(line.rfind("  MISSING ", 0), 0u) << name << "\n" << output;
        const int last = lastAt(line);
        EXPECT_GE(last, frozenAt - 10) << line;
        EXPECT_LE(last, stalledBy + 3) << line << "\n(what stopped had stopped by " << stalledBy << " s)";
    }
}

// The summary lines `what` are ok: they flowed until after the freeze.
void expectStillFlowing(const std::string& output, const std::vector<std::string>& what, int frozenAt)
{
    for (const std::string& name : what) {
        const std::string line = summaryLine(output, name);
        EXPECT_EQ(line.rfind("  ok ", 0), 0u) << name << "\n" << output;
        EXPECT_GT(lastAt(line), frozenAt) << line;
    }
}

}  // namespace

TEST(SimulationFrozenViewer, WhatStoppedIsMissingAndSaysWhenItLastMoved)
{
    SimulationRun run({"--for", "900", "--out", TARVEX_BUILD_DIR "/simulation-test/FrozenViewer"});
    int frozenAt = -1;
    const Program chromium = [](const std::string& program) { return program.find("chromium") != std::string::npos; };
    ASSERT_NO_FATAL_FAILURE(freezeOnceVideoPlays(run, chromium, true, frozenAt));
    const std::string& output = run.output();
    // The sticks go on ten times a second until the freeze.
    const int stalledBy =
        firstShowing(output, "viewer video", countOf(summaryLine(output, "viewer decoding video")));
    expectStoppedAtFreeze(
        output,
        {"viewer decoding video", "telemetry on the viewer's channel", "joystick reaching the flight controller"},
        frozenAt, stalledBy);
    // What did not depend on the page still flowed to the end.
    expectStillFlowing(output, {"frames relayed to the server", "frames relayed to the ground station (9020)"},
                       frozenAt);
}

// tarvex frozen: the ground station's last frame, the server's and the
// flight data's are long past, and the link is down at the end however
// well it came up; the viewer's telemetry and sticks, which tarvex carries,
// stop with it; its video, which does not go through tarvex, plays on.
TEST(SimulationFrozenViewer, FrozenFlightLinkIsMissingAndSaysWhenItLastMoved)
{
    SimulationRun run({"--for", "900", "--out", TARVEX_BUILD_DIR "/simulation-test/FrozenFlightLink"});
    int frozenAt = -1;
    const Program tarvex = [](const std::string& program) { return program == "/usr/bin/tarvex"; };
    ASSERT_NO_FATAL_FAILURE(freezeOnceVideoPlays(run, tarvex, false, frozenAt));
    const std::string& output = run.output();
    const int stalledBy = firstShowing(
        output, "fc->gs", countOf(summaryLine(output, "frames relayed to the ground station (9020)")));
    expectStoppedAtFreeze(output,
                          {"frames relayed to the server", "frames relayed to the ground station (9020)",
                           "GPS fix and flight data at the ground station", "flight link connected",
                           "flight controller following the sticks", "telemetry on the viewer's channel",
                           "joystick reaching the flight controller"},
                          frozenAt, stalledBy);
    EXPECT_NE(summaryLine(output, "flight link connected").find("link down at the end"), std::string::npos)
        << output;
    EXPECT_NE(summaryLine(output, "GPS fix and flight data at the ground station").find("GPS_RAW_INT 0.0/s"),
              std::string::npos)
        << output;
    expectStillFlowing(output, {"viewer decoding video"}, frozenAt);
}
