// sandbox: --net
// Stopping the simulated board the ways a user does, as `scripts/run.sh`
// runs it: Ctrl-C during start-up and while it runs, Ctrl-C twice, kill, the
// terminal closed (tmux kill-session), run.sh itself killed, the sandbox
// alone stopped. Whatever the moment, nothing of the run is left a few
// seconds later: no process, no process in one of its namespaces, no loop
// device, no mount, no folder under /tmp; run.sh returns only then (but when
// killed itself); and Ctrl-C during start-up stops it there. A `--for` run
// stopped before its time is no success: it ends as the signal would have
// ended it (130 after Ctrl-C). Stopped during its build, run.sh returns only
// once no process of the build is left, with 128 + the signal. SIGINT from a
// program, to run.sh's group or to run.sh alone, stops a run it built itself
// as Ctrl-C does.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "simulation_lab.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using testsupport::kHangGuard;
using testsupport::SimulationRun;

namespace {

// Who gets the signal: the terminal signals its foreground group; kill hits
// run.sh alone, or the sandbox it started alone.
enum class Target { Group, Script, Sandbox };

struct Moment {
    const char* name;
    int sig;
    Target target;
    std::chrono::seconds after;
    // When given, the moment is this line of the output rather than a time
    // (`after` then only guards a hang): how long start-up takes depends on
    // the machine.
    const char* line = nullptr;
    // When given, the run is `--for` this many seconds, far longer than the
    // test waits.
    const char* forSeconds = nullptr;
    // When given, a second SIGINT, to the same target as the first, once the
    // stop printed this line.
    const char* again = nullptr;
    // run.sh builds the programs itself: the moment is when a compile, a
    // link and a step slow to end all run (see buildStandIn()).
    bool building = false;
};

void PrintTo(const Moment& moment, std::ostream* out)
{
    *out << moment.name;
}

class SimulationStop : public ::testing::TestWithParam<Moment> {};

// The middle of start-up, and its end: the timed run begins.
constexpr const char* kBooting = "starting the board: init scripts in order";
constexpr const char* kRunning = "What to look at";

// A source tree for run.sh to build, in place of the whole product's: this
// tree's scripts/run.sh (with its option check), nothing to install, and a
// CMake project with the targets run.sh builds. Of those, one compiles a
// source and one links an object that each are a FIFO no one writes, and
// one runs a step: they run until a signal ends them, and the step then
// takes a second to end (as a compiler or linker writing out its file may;
// it says when its handlers are in place).
std::string buildStandIn(const std::string& name)
{
    namespace fs = std::filesystem;
    const std::string tree = "/tmp/build-stand-in-" + name;
    fs::remove_all(tree);
    fs::create_directories(tree + "/scripts");
    fs::create_directories(tree + "/tests/peers/node_modules/node-mavlink");
    fs::copy_file(TARVEX_TEST_SOURCE_DIR "/../scripts/run.sh", tree + "/scripts/run.sh");
    fs::create_directory_symlink(TARVEX_TEST_SOURCE_DIR "/../scripts/simulation", tree + "/scripts/simulation");
    testsupport::writeFile(tree + "/scripts/install-deps.sh", "exit 0\n");
    testsupport::writeFile(tree + "/main.cpp", "int main() { return 0; }\n");
    for (const char* fifo : {"/compile-waits.cpp", "/link-waits.o"})
        if (::mkfifo((tree + fifo).c_str(), 0644) != 0)
            return "";
    testsupport::writeFile(tree + "/slow-step.py", R"(import signal, sys, time
def end(*_):
    time.sleep(1)
    sys.exit(1)
for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, end)
open(sys.argv[1], "w").close()
while True:
    time.sleep(1000)
)");
    testsupport::writeFile(tree + "/CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.16)
project(build_stand_in CXX)
add_executable(tarvex ${CMAKE_SOURCE_DIR}/compile-waits.cpp)
add_executable(tarvex-connect ${CMAKE_SOURCE_DIR}/main.cpp)
target_link_libraries(tarvex-connect ${CMAKE_SOURCE_DIR}/link-waits.o)
add_custom_target(ravelcast COMMAND python3 ${CMAKE_SOURCE_DIR}/slow-step.py ${CMAKE_SOURCE_DIR}/step-ready)
foreach(name tarvex-updater pellary tarvex-sandbox tarvex-fake-qmi-modem i2c-double gpio-double ubifs-mount-double)
    add_custom_target(${name})
endforeach()
)");
    return tree;
}

// The names of the run's processes.
std::vector<std::string> processNames(const SimulationRun& run)
{
    std::vector<std::string> names;
    for (const auto& process : run.processes())
        names.push_back(process.substr(process.find(' ') + 1));
    return names;
}

// Kills what is left of a run: a build that outlived its run.sh would wait
// on its FIFOs for ever.
struct KillLeftovers {
    const SimulationRun& run;
    ~KillLeftovers()
    {
        for (const auto& process : run.processes())
            ::kill(std::stoi(process.substr(0, process.find(' '))), SIGKILL);
    }
};

}  // namespace

TEST_P(SimulationStop, LeavesNothingOfTheRun)
{
    const Moment& moment = GetParam();
    std::vector<std::string> options{"--out", std::string(TARVEX_BUILD_DIR "/simulation-stop-") + moment.name};
    if (moment.forSeconds)
        options.insert(options.end(), {"--for", moment.forSeconds});
    testsupport::RunSetup setup;
    if (moment.building) {
        setup.source = buildStandIn(moment.name);
        ASSERT_NE(setup.source, "");
        setup.environment = {"TARVEX_JOBS=4"};
    }
    SimulationRun run(options, setup);
    const KillLeftovers killLeftovers{run};
    // Start-up until the moment: what it printed, what it holds.
    if (moment.building) {
        const auto running = [&](const char* name) {
            const auto names = processNames(run);
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        const auto ready = [&] {
            return running("cc1plus") && running("ld") && std::filesystem::exists(setup.source + "/step-ready");
        };
        ASSERT_TRUE(testsupport::waitUntil(ready, moment.after, std::chrono::milliseconds(100)))
            << ::testing::PrintToString(processNames(run)) << "\n"
            << run.output();
    } else if (moment.line) {
        ASSERT_TRUE(run.readUntil(moment.line, moment.after)) << run.output();
    } else {
        run.readFor(moment.after);
    }
    const bool begun = run.output().find("starting (Ctrl-C stops it at any moment)") != std::string::npos;
    const bool startedBefore = run.output().find("What to look at") != std::string::npos;
    run.noteNamespacesAndLoops();
    ASSERT_FALSE(run.processes().empty()) << run.output();
    if (moment.target == Target::Group)
        run.signalGroup(moment.sig);
    else if (moment.target == Target::Script)
        run.signalScript(moment.sig);
    else
        ASSERT_TRUE(run.signalSandbox(moment.sig)) << run.processes().size() << " processes\n" << run.output();
    if (moment.again) {
        EXPECT_TRUE(run.readUntil(moment.again, kHangGuard)) << run.output();
        if (moment.target == Target::Group)
            run.signalGroup(SIGINT);
        else
            run.signalScript(SIGINT);
    }
    std::vector<std::string> leftAtExit;
    const int code = run.finish(kHangGuard, leftAtExit);
    const std::string& output = run.output();
    // run.sh returns once the run is gone, whatever stopped it; killed
    // itself, it cannot wait, and the run ends after it.
    if (moment.sig != SIGKILL) {
        EXPECT_EQ(leftAtExit, std::vector<std::string>{}) << output;
    }
    EXPECT_EQ(run.waitForNothingLeft(kHangGuard), std::vector<std::string>{}) << output;
    // A --for run stopped before its time, any run stopped by SIGTERM or
    // SIGHUP and any build stopped, ends as the signal would have ended it; a
    // second Ctrl-C, which ends the run at once, as Ctrl-C does.
    if (moment.forSeconds || moment.building || moment.sig == SIGTERM ||
        (moment.sig == SIGHUP && moment.target == Target::Group)) {
        EXPECT_EQ(code, 128 + moment.sig) << output;
    }
    if (moment.again) {
        EXPECT_EQ(code, 128 + SIGINT) << output;
        // What the stop did before it was cut short is on the screen.
        EXPECT_NE(output.find("second Ctrl-C: the stop was cut short there"), std::string::npos) << output;
        EXPECT_NE(testsupport::exitCodeShown(output, "S81tarvex-updater"), "") << output;
        return;
    }
    if (moment.sig != SIGINT)
        return;
    const bool lookedAt = output.find("What to look at") != std::string::npos;
    // Before the simulation began (run.sh checking its options, the sandbox
    // being made) Ctrl-C ends run.sh as any script; after, the run stops in
    // order and, without --for, exits 0.
    if (begun && !moment.forSeconds) {
        EXPECT_EQ(code, 0) << output;
    }
    // A stop sent at a line of start-up may land after start-up ended on a
    // loaded machine: what the run says it did is checked below.
    if (moment.after <= 2s && !moment.line && !startedBefore) {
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
                         ::testing::Values(Moment{"ctrl_c_at_2s", SIGINT, Target::Group, 2s},
                                           Moment{"ctrl_c_while_booting", SIGINT, Target::Group, kHangGuard, kBooting},
                                           Moment{"ctrl_c_at_20s", SIGINT, Target::Group, 20s},
                                           Moment{"ctrl_c_twice", SIGINT, Target::Group, kHangGuard, kRunning, nullptr,
                                                  "exit code"},
                                           Moment{"sigint_to_run_sh_twice", SIGINT, Target::Script, kHangGuard, kRunning,
                                                  nullptr, "exit code"},
                                           Moment{"terminated_while_running", SIGTERM, Target::Group, kHangGuard, kRunning},
                                           Moment{"terminal_closed_at_10s", SIGHUP, Target::Group, 10s},
                                           Moment{"run_sh_killed_at_10s", SIGKILL, Target::Script, 10s},
                                           Moment{"for_ctrl_c_while_booting", SIGINT, Target::Group, kHangGuard, kBooting, "300"},
                                           Moment{"for_ctrl_c_while_running", SIGINT, Target::Group, kHangGuard, kRunning, "300"},
                                           Moment{"for_terminal_closed_while_booting", SIGHUP, Target::Group, kHangGuard, kBooting, "300"},
                                           Moment{"for_sandbox_stopped_while_booting", SIGTERM, Target::Sandbox, kHangGuard, kBooting, "300"},
                                           Moment{.name = "terminated_while_building", .sig = SIGTERM,
                                                  .target = Target::Group, .after = kHangGuard, .building = true},
                                           Moment{.name = "run_sh_terminated_while_building", .sig = SIGTERM,
                                                  .target = Target::Script, .after = kHangGuard, .building = true},
                                           Moment{.name = "terminal_closed_while_building", .sig = SIGHUP,
                                                  .target = Target::Group, .after = kHangGuard, .building = true},
                                           Moment{.name = "run_sh_hung_up_while_building", .sig = SIGHUP,
                                                  .target = Target::Script, .after = kHangGuard, .building = true}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A source tree whose build is already done: this tree's sources and
// scripts (its scripts/run.sh a copy), and a CMake project whose targets,
// the ones run.sh builds, only link this build's programs, sandbox and
// peers into the tree's own build folder. run.sh goes through its whole
// build step in seconds and then runs the real simulation. The sources, and
// this build as "built", are bound into it (this test's mount namespace is
// its own), not linked: the run's sandbox keeps the tree it is started in
// visible, and a link into a checkout that lives under /tmp would point
// into the sandbox's own empty /tmp. Given a `sandboxWrapper` (a script), the build step puts it in
// place of the sandbox.
std::string upToDateStandIn(const std::string& name, const std::string& sandboxWrapper = "")
{
    namespace fs = std::filesystem;
    const fs::path source = fs::canonical(TARVEX_TEST_SOURCE_DIR "/..");
    const std::string tree = "/tmp/up-to-date-stand-in-" + name;
    // What this process bound into an earlier tree of the name goes first:
    // removing through a bind would remove the checkout's files.
    std::istringstream mounts(testsupport::readFile("/proc/self/mounts"));
    std::vector<std::string> bound;
    for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);)
        if (point.rfind(tree + "/", 0) == 0)
            bound.push_back(point);
    for (auto it = bound.rbegin(); it != bound.rend(); ++it)
        if (::umount2(it->c_str(), MNT_DETACH) != 0)
            return "";
    fs::remove_all(tree);
    fs::create_directories(tree + "/scripts");
    const auto bind = [](const fs::path& from, const std::string& to) {
        if (fs::is_directory(from))
            fs::create_directory(to);
        else
            testsupport::writeFile(to, "");
        return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    };
    for (const auto& entry : fs::directory_iterator(source)) {
        const std::string entryName = entry.path().filename();
        // Build trees stay out: the stand-in's build folder is its own.
        if (entryName == "scripts" || entryName == "CMakeLists.txt" || fs::exists(entry.path() / "CMakeCache.txt"))
            continue;
        if (!bind(entry.path(), tree + "/" + entryName))
            return "";
    }
    for (const auto& entry : fs::directory_iterator(source / "scripts"))
        if (entry.path().filename() != "run.sh" && !bind(entry.path(), tree + "/scripts/" + entry.path().filename().string()))
            return "";
    if (!bind(TARVEX_BUILD_DIR, tree + "/built"))
        return "";
    fs::copy_file(source / "scripts/run.sh", tree + "/scripts/run.sh");
    if (!sandboxWrapper.empty())
        testsupport::writeFile(tree + "/sandbox-wrapper", sandboxWrapper, 0755);
    testsupport::writeFile(tree + "/CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.16)
project(up_to_date_stand_in NONE)
set(built ${CMAKE_SOURCE_DIR}/built)
set(sandbox COMMAND ${CMAKE_COMMAND} -E create_symlink ${built}/tarvex-sandbox ${CMAKE_BINARY_DIR}/tarvex-sandbox)
if(EXISTS ${CMAKE_SOURCE_DIR}/sandbox-wrapper)
    set(sandbox COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/sandbox-wrapper ${CMAKE_BINARY_DIR}/tarvex-sandbox)
endif()
add_custom_target(tarvex-sandbox
    ${sandbox}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${built}/apps ${CMAKE_BINARY_DIR}/apps
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${built}/tests ${CMAKE_BINARY_DIR}/tests)
foreach(name tarvex tarvex-connect ravelcast tarvex-updater pellary tarvex-fake-qmi-modem i2c-double gpio-double ubifs-mount-double)
    add_custom_target(${name})
endforeach()
)");
    return tree;
}

struct ProgramStop {
    const char* name;
    Target target;
};

void PrintTo(const ProgramStop& stop, std::ostream* out)
{
    *out << stop.name;
}

class SimulationStopByProgram : public ::testing::TestWithParam<ProgramStop> {};

}  // namespace

// A script or a tool's stop button, with no terminal, sends SIGINT to
// run.sh's group or to run.sh alone once a run it built itself has started:
// the run stops as after Ctrl-C, each program by its init script, and run.sh
// returns only once the run is gone, with 130. (SIGINT is at its default
// action in run.sh, as from any program that starts it.)
TEST_P(SimulationStopByProgram, StopsTheRunBeforeReturning)
{
    const ProgramStop& stop = GetParam();
    testsupport::RunSetup setup;
    setup.source = upToDateStandIn(stop.name);
    ASSERT_NE(setup.source, "");
    setup.environment = {"TARVEX_JOBS=2"};
    SimulationRun run({"--for", "300", "--out", std::string(TARVEX_BUILD_DIR "/simulation-stop-") + stop.name}, setup);
    const KillLeftovers killLeftovers{run};
    ASSERT_TRUE(run.readUntil(kRunning, kHangGuard)) << run.output();
    // The run's sandbox is the one its build step linked in.
    ASSERT_TRUE(std::filesystem::is_symlink(setup.source + "/build/tarvex-sandbox")) << run.output();
    run.noteNamespacesAndLoops();
    if (stop.target == Target::Group)
        run.signalGroup(SIGINT);
    else
        run.signalScript(SIGINT);
    std::vector<std::string> leftAtExit;
    const int code = run.finish(kHangGuard, leftAtExit);
    const std::string& output = run.output();
    EXPECT_EQ(leftAtExit, std::vector<std::string>{}) << output;
    EXPECT_EQ(code, 130) << output;
    // One orderly stop, not one cut short by a doubled SIGINT.
    EXPECT_NE(output.find("stopping: each program by its init script"), std::string::npos) << output;
    for (const char* program : {"S81tarvex-updater", "S80tarvex-connect", "pellary"})
        EXPECT_NE(testsupport::exitCodeShown(output, program), "") << program << "\n" << output;
    EXPECT_NE(output.find("stopped by SIGINT before the end of --for"), std::string::npos) << output;
    EXPECT_EQ(output.find("second Ctrl-C"), std::string::npos) << output;
    EXPECT_EQ(run.waitForNothingLeft(kHangGuard), std::vector<std::string>{}) << output;
}

INSTANTIATE_TEST_SUITE_P(Targets, SimulationStopByProgram,
                         ::testing::Values(ProgramStop{"sigint_to_group_after_build", Target::Group},
                                           ProgramStop{"sigint_to_run_sh_after_build", Target::Script}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Where run.sh is held while the test sends its SIGINT: before the sandbox
// starts (run.sh waiting for its witness of group signals, which holds
// SIGINT blocked as it does, until the test lets it go on), or while the
// sandbox starts (a stand-in in its place holds SIGINT blocked, as the
// sandbox does while it sets up, then becomes the real one with the signal
// pending).
enum class Held { BeforeTheSandbox, WhileTheSandboxStarts };

struct StartStop {
    const char* name;
    Held held;
    Target target;
};

void PrintTo(const StartStop& stop, std::ostream* out)
{
    *out << stop.name;
}

class SimulationStopAroundTheSandboxStart : public ::testing::TestWithParam<StartStop> {};

// Python lines (indented by `indent`) that block `signals`, say so in the
// tree and wait there until the test lets them go on.
std::string heldThere(const std::string& tree, const std::string& signals, const std::string& indent)
{
    return indent + "signal.pthread_sigmask(signal.SIG_BLOCK, {" + signals + "})\n" + indent + "open('" + tree +
           "/held', 'w').close()\n" + indent + "while not os.path.exists('" + tree + "/go'):\n" + indent +
           "    time.sleep(0.02)\n";
}

// Python's sitecustomize, which every python3 of the run loads first: the
// witness waits in it.
std::string heldWitness(const std::string& tree)
{
    return "import os, signal, time\n"
           "if b'PR_SET_PDEATHSIG' in open('/proc/self/cmdline', 'rb').read():\n" +
           heldThere(tree, "signal.SIGINT", "    ");
}

std::string heldSandbox(const std::string& tree)
{
    return "#!/usr/bin/python3\nimport os, signal, sys, time\n" +
           heldThere(tree, "signal.SIGINT, signal.SIGTERM, signal.SIGHUP", "") +
           "os.execv('" TARVEX_BUILD_DIR "/tarvex-sandbox', ['" TARVEX_BUILD_DIR "/tarvex-sandbox'] + sys.argv[1:])\n";
}

}  // namespace

// SIGINT from a program, to run.sh's group or to run.sh alone, just after
// the build: before the sandbox exists, run.sh ends with 130 and starts
// nothing; while the sandbox starts, the signal reaches it and the run stops
// as after Ctrl-C, once. Either way run.sh returns once nothing of the run
// is left.
TEST_P(SimulationStopAroundTheSandboxStart, EndsTheRunOnceAndLeavesNothing)
{
    const StartStop& stop = GetParam();
    const std::string tree = "/tmp/up-to-date-stand-in-" + std::string(stop.name);
    testsupport::RunSetup setup;
    setup.environment = {"TARVEX_JOBS=2"};
    if (stop.held == Held::BeforeTheSandbox) {
        setup.source = upToDateStandIn(stop.name);
        ASSERT_NE(setup.source, "");
        std::filesystem::create_directory(tree + "/hold");
        testsupport::writeFile(tree + "/hold/sitecustomize.py", heldWitness(tree));
        setup.environment.push_back("PYTHONPATH=" + tree + "/hold");
    } else {
        setup.source = upToDateStandIn(stop.name, heldSandbox(tree));
        ASSERT_NE(setup.source, "");
    }
    SimulationRun run({"--for", "300", "--out", std::string(TARVEX_BUILD_DIR "/simulation-stop-") + stop.name}, setup);
    const KillLeftovers killLeftovers{run};
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(tree + "/held"); }, kHangGuard,
                                       std::chrono::milliseconds(20)))
        << run.output();
    if (stop.target == Target::Group)
        run.signalGroup(SIGINT);
    else
        run.signalScript(SIGINT);
    testsupport::writeFile(tree + "/go", "");
    std::vector<std::string> leftAtExit;
    const int code = run.finish(kHangGuard, leftAtExit);
    const std::string& output = run.output();
    EXPECT_EQ(code, 130) << output;
    EXPECT_EQ(leftAtExit, std::vector<std::string>{}) << output;
    EXPECT_EQ(output.find("second Ctrl-C"), std::string::npos) << output;
    EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
    if (stop.held == Held::BeforeTheSandbox) {
        EXPECT_EQ(output.find("starting (Ctrl-C stops it at any moment)"), std::string::npos) << output;
    }
    EXPECT_EQ(run.waitForNothingLeft(kHangGuard), std::vector<std::string>{}) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SimulationStopAroundTheSandboxStart,
    ::testing::Values(StartStop{"sigint_to_group_before_the_sandbox", Held::BeforeTheSandbox, Target::Group},
                      StartStop{"sigint_to_run_sh_before_the_sandbox", Held::BeforeTheSandbox, Target::Script},
                      StartStop{"sigint_to_group_while_the_sandbox_starts", Held::WhileTheSandboxStarts, Target::Group},
                      StartStop{"sigint_to_run_sh_while_the_sandbox_starts", Held::WhileTheSandboxStarts,
                                Target::Script}),
    [](const auto& info) { return std::string(info.param.name); });
