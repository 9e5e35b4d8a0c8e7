// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --overlay /dev --devpts
// The whole board in simulation, as `scripts/run.sh --for SECONDS` runs it:
// the five programs started by their init scripts against the simulated
// flight controller, server, ground station, modems, camera and a headless
// chromium viewer; the run ends by itself, every program stops by its init
// script, and every figure of the summary is there.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "peer_process.h"

using namespace std::chrono_literals;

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
    // Every program that ran was stopped by its stop signal, none killed.
    for (const char* program : {"S80tarvex-connect", "_S83streamer", "_S84tarvex", "pellary"})
        EXPECT_NE(output.find(std::string("  ") + program), std::string::npos) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}
