// sandbox: --net
// Two runs of `scripts/run.sh` at once, as two users (or two terminals)
// start them: each writes its own output folder (the second the next free
// one, and says so), and a run given a folder another run writes refuses at
// once naming that run. The first has no camera: its summary expects no
// video, its viewer page says "no camera", and it passes.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "simulation_lab.h"

using namespace std::chrono_literals;
using testsupport::kHangGuard;
using testsupport::kRunEndsByItself;
using testsupport::readFile;
using testsupport::SimulationRun;

TEST(SimulationSideBySide, EachRunKeepsItsOwnOutputAndANoCameraRunPasses)
{
    const std::string first = TARVEX_BUILD_DIR "/simulation";
    const std::string second = TARVEX_BUILD_DIR "/simulation-2";
    // Told apart by their SMS: one for the first run, two for the second.
    SimulationRun one({"--for", "30", "--camera", "none", "--sms", "1"}, {.environment = {testsupport::kWaitForFigures}});
    ASSERT_TRUE(one.readUntil("What to look at", kHangGuard)) << one.output();
    // Both while the first surely runs: its time counts from its start-up's
    // end, and the second's start-up may take longer than that on a loaded
    // machine, but each takes its folder at once.
    SimulationRun third({"--for", "20", "--out", first});
    EXPECT_NE(third.finish(kHangGuard), 0) << third.output();
    EXPECT_NE(third.output().find(first + " is the output of a run still going (scripts/run.sh, sandbox pid"),
              std::string::npos)
        << third.output();
    SimulationRun two({"--sms", "2"});
    ASSERT_TRUE(two.readUntil("What to look at", kHangGuard)) << two.output();
    EXPECT_NE(two.output().find(first + " is the output of a run still going"), std::string::npos) << two.output();

    // The second runs until its two SMS are logged, then Ctrl-C.
    EXPECT_TRUE(two.readUntil(" sms 2", kHangGuard)) << two.output();
    two.signalGroup(SIGINT);
    EXPECT_EQ(two.finish(kHangGuard), 0) << two.output();
    ASSERT_EQ(one.finish(kRunEndsByItself), 0) << one.output();
    EXPECT_NE(one.output().find("ok       no camera, no video: 0 frames decoded; the viewer page says \"no camera\""),
              std::string::npos)
        << one.output();
    EXPECT_NE(one.output().find("logs            " + first + "/logs/"), std::string::npos) << one.output();
    EXPECT_NE(two.output().find("logs            " + second + "/logs/"), std::string::npos) << two.output();
    const std::string smsOne = readFile(first + "/logs/pellary.log");
    const std::string smsTwo = readFile(second + "/logs/pellary.log");
    EXPECT_NE(smsOne.find("Welcome to the network"), std::string::npos) << smsOne;
    EXPECT_EQ(smsOne.find("Your data plan is active"), std::string::npos) << smsOne;
    EXPECT_NE(smsTwo.find("Your data plan is active"), std::string::npos) << smsTwo;
}
