// The whole board in simulation, as `scripts/run.sh --for SECONDS` runs it:
// the five programs started by their init scripts against the simulated
// flight controller, server, ground station, modems, camera and a headless
// chromium viewer; the run ends by itself, every program stops by its init
// script, every figure of the summary is there, and nothing of the run is
// left.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "simulation_lab.h"

using namespace std::chrono_literals;
using testsupport::exitCodeShown;
using testsupport::SimulationRun;

TEST(Simulation, AShortRunShowsEveryFigureAndStopsEveryProgram)
{
    SimulationRun run({"--for", "30", "--out", TARVEX_BUILD_DIR "/simulation-test"});
    ASSERT_TRUE(run.readUntil("What to look at", 60s)) << run.output();
    run.noteNamespacesAndLoops();
    ASSERT_EQ(run.finish(120s), 0) << run.output();
    const std::string& output = run.output();
    EXPECT_NE(output.find("all shown"), std::string::npos) << output;
    // The live flight controller: the viewer's sweeping roll stick rolls it,
    // and the ground station gets its GPS fix, VFR_HUD and sensors.
    EXPECT_NE(output.find("ok       flight controller following the sticks"), std::string::npos) << output;
    EXPECT_NE(output.find("ok       GPS fix and flight data at the ground station"), std::string::npos) << output;
    // Each program ended on its stop signal as it is meant to: the uplink
    // manager returns 0, the flight link exits with the signal's number, the
    // streamer and the SMS monitor have no handler (128 + 15); none was
    // killed or crashed.
    EXPECT_EQ(exitCodeShown(output, "S80tarvex-connect"), "0") << output;
    EXPECT_EQ(exitCodeShown(output, "S81tarvex-updater"), "0") << output;
    EXPECT_EQ(exitCodeShown(output, "_S84tarvex"), "15") << output;
    EXPECT_EQ(exitCodeShown(output, "_S83streamer"), "143") << output;
    EXPECT_EQ(exitCodeShown(output, "pellary"), "143") << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    // The updater's local step finds the image already written and the SD
    // card's files: nothing a real board would not log.
    const std::string updaterLog = testsupport::readFile(TARVEX_BUILD_DIR "/simulation-test/logs/tarvex-updater.log");
    EXPECT_NE(updaterLog.find("Files update successfully"), std::string::npos) << updaterLog;
    EXPECT_EQ(updaterLog.find("[critical]"), std::string::npos) << updaterLog;
    EXPECT_EQ(updaterLog.find("Failed to hash file"), std::string::npos) << updaterLog;
    EXPECT_EQ(run.waitForNothingLeft(20s), std::vector<std::string>{});
}
