// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --overlay /dev --devpts
// The whole board in simulation, as `scripts/run.sh --for SECONDS` runs it:
// the five programs started by their init scripts against the simulated
// flight controller, server, ground station, modems, camera and a headless
// chromium viewer; the run ends by itself, every program stops by its init
// script, and every figure of the summary is there.
#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "peer_process.h"

using namespace std::chrono_literals;

namespace {

// The exit code the run printed for a program ("  NAME   exit code N ..."),
// or "" when it printed none.
std::string exitCode(const std::string& output, const std::string& program)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, exit, code, value;
        if (words >> name >> exit >> code >> value && name == program && exit == "exit" && code == "code")
            return value;
    }
    return "";
}

}  // namespace

TEST(Simulation, AShortRunShowsEveryFigureAndStopsEveryProgram)
{
    std::vector<std::string> argv{"/usr/bin/python3", TARVEX_SOURCE_DIR "/scripts/simulation/device.py",
                                  "--build", TARVEX_BUILD_DIR, "--out", TARVEX_BUILD_DIR "/simulation-test",
                                  "--for", "30"};
#ifdef TARVEX_SANITIZER_RUNTIME
    argv.insert(argv.end(), {"--sanitizer-runtime", TARVEX_SANITIZER_RUNTIME});
#endif
    testsupport::PeerProcess run(argv);
    std::string output;
    while (auto line = run.readLine(120s))
        output += *line + "\n";
    ASSERT_EQ(run.wait(10s), 0) << output;
    EXPECT_NE(output.find("all shown"), std::string::npos) << output;
    // The live flight controller: the viewer's sweeping roll stick rolls it,
    // and the ground station gets its GPS fix, VFR_HUD and sensors.
    EXPECT_NE(output.find("ok       flight controller following the sticks"), std::string::npos) << output;
    EXPECT_NE(output.find("ok       GPS fix and flight data at the ground station"), std::string::npos) << output;
    // Each program ended on its stop signal as it is meant to: the uplink
    // manager returns 0, the flight link exits with the signal's number, the
    // streamer and the SMS monitor have no handler (128 + 15); none was
    // killed or crashed.
    EXPECT_EQ(exitCode(output, "S80tarvex-connect"), "0") << output;
    EXPECT_EQ(exitCode(output, "S81tarvex-updater"), "0") << output;
    EXPECT_EQ(exitCode(output, "_S84tarvex"), "15") << output;
    EXPECT_EQ(exitCode(output, "_S83streamer"), "143") << output;
    EXPECT_EQ(exitCode(output, "pellary"), "143") << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}
