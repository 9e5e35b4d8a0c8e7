// sandbox: --net --overlay /usr/bin --preload @BIN@/tests/peers/libgpio-double.so
//
// A stop signal during a start-up step that runs a slow init script ends
// the program within 2 s with the signal's code; nothing of the step runs
// after the stop, and the script is left to finish on its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "flight_link_lab.h"

using namespace lab;

TEST(TarvexStartupStop, StopDuringASlowStartupScriptEndsTheProgramAtOnce)
{
    struct Case {
        const char* step;
        Json settings;
        std::string slow_script;  // hangs in its "stop"
        std::vector<std::string> never_after;  // init-script runs that must not follow the stop
    };
    const std::string rtsp = "/etc/init.d/S82ffmpeg-rtsp-restreamer";
    const std::string streamer = "/etc/init.d/_S83streamer";
    const Case cases[] = {
        {"camera restart", {{"cameraSettings", {{"cameraType", "IP"}}}}, rtsp,
         {rtsp + " start", streamer + " stop", streamer + " start"}},
        {"streamer restart", Json::object(), streamer, {streamer + " start"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        ::unlink("/tmp/slow-script.pid");
        auto fc = Peer::serial("fc", "/tmp/fc-mavlink", "mavlink", Json::object());
        FlightLinkLab lab(c.settings);
        // Recorded like the other fake scripts; its stop takes 30 s.
        testsupport::writeFile(c.slow_script,
                               "#!/bin/sh\necho \"$0 $1\" >> /tmp/fake-init-scripts.log\n"
                               "[ \"$1\" = stop ] || exit 0\necho $$ > /tmp/slow-script.pid\nexec sleep 30\n",
                               0755);
        lab.publishImei(42);
        lab.start();
        ASSERT_TRUE(waitUntil([] { return ::access("/tmp/slow-script.pid", F_OK) == 0; }, 10s)) << lab.programLog();
        std::this_thread::sleep_for(200ms);

        const auto stop = std::chrono::steady_clock::now();
        lab.program().signal(SIGTERM);
        EXPECT_EQ(lab.program().waitExit(2s), 15) << lab.programLog();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
        EXPECT_STREQ(lab.record().state_str, "Halted...");
        EXPECT_TRUE(lab.logHas("Exit with code: ")) << lab.programLog();

        // The script runs on by itself, and nothing that came after it in
        // the start-up ran.
        const pid_t script = std::stoi(testsupport::readFile("/tmp/slow-script.pid"));
        EXPECT_EQ(::kill(script, 0), 0) << "the slow script was not left to finish";
        std::this_thread::sleep_for(1500ms);
        const auto calls = lab.initCalls();
        for (const auto& line : c.never_after)
            EXPECT_EQ(std::find(calls.begin(), calls.end(), line), calls.end()) << line;
        ::kill(script, SIGKILL);
    }
}
