// The library loads the settings and constants files and sets the board
// profile before any program's main(); main only has to use them.
//
// sandbox: --file @SRC@/fixtures/startup/params.json:/opt/tarvex/params.json
// sandbox: --file @SRC@/fixtures/startup/constants.json:/opt/tarvex/constants.json

#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fresh_start.h"
#include "tarvex/globals.h"

namespace {

// Taken by this program's own static initialisation, which runs after the
// library's and before main().
struct SeenBeforeMain {
    LoggerSettings logger;
    WifiSettings wifi;
    CameraSettings camera;
    int mav_baud;
    std::string mav_serial_path;
    std::string crsf_serial_path;
    std::string server_url;
    tarvex::BoardConfig board;
    bool threads_started;
};

// The lambda runs during this program's static initialisation. It copies the values as they stood
// before main, before any test can call init again.
const SeenBeforeMain kSeen = [] {
    const Parameters& params = tarvex::Globals::m_parameters;
    return SeenBeforeMain{params.loggerSettings(),
                          params.wifiSettings(),
                          params.cameraSettings(),
                          params.mavBaud(),
                          params.mavSerialPath(),
                          params.crsfSerialPath(),
                          tarvex::Globals::m_parameters_constants.serverUrl(),
                          tarvex::Globals::m_board_config,
                          tarvex::Globals::m_threads_started.load()};
}();

TEST(LibraryStartup, SettingsAreLoadedBeforeMain)
{
    // These values come from the params.json fixture placed in the sandbox, not from built-in
    // defaults.
    EXPECT_EQ(kSeen.logger, (LoggerSettings{1, 256, 5}));
    EXPECT_EQ(kSeen.wifi, (WifiSettings{"startup-net", "startup-pass", true}));
    EXPECT_EQ(kSeen.camera.cameraType, CameraSettings::USB);
    EXPECT_EQ(kSeen.camera.codecType, CameraSettings::H264);
    EXPECT_EQ(kSeen.camera.streamUrl, "rtsp://10.1.1.5:554/stream");
    EXPECT_EQ(kSeen.mav_baud, 57600);
}

TEST(LibraryStartup, ConstantsAreLoadedBeforeMain)
{
    EXPECT_EQ(kSeen.server_url, "https://startup.example");
}

TEST(LibraryStartup, V3sBoardProfileIsSetBeforeMain)
{
    EXPECT_EQ(kSeen.board, tarvex::BoardConfigs::getAllwinnerV3sBrevlonOskConfig());
    // The settings' serial defaults come from that profile: no CRSF port.
    EXPECT_EQ(kSeen.mav_serial_path, "/dev/ttyS2");
    // The profile gives an empty CRSF path, while the MAVLink path is /dev/ttyS2.
    EXPECT_EQ(kSeen.crsf_serial_path, "");
}

TEST(LibraryStartup, RunFlagIsDownAtStart)
{
    // This is read before main, so false shows that loading the settings starts no threads.
    EXPECT_FALSE(kSeen.threads_started);
}

TEST(LibraryStartup, LoadMessagesGoToStandardErrorBeforeAnyLogger)
{
    const std::string err = testsupport::stderrOfFreshStart();
    EXPECT_NE(err.find("[FALLBACK] Find all constants params success\n"), std::string::npos) << err;
    // Any occurrence of "error" fails this check, so loading both fixture files must produce no
    // message containing that word.
    EXPECT_EQ(err.find("error"), std::string::npos) << err;
}

TEST(LibraryStartup, FileChangesShowOnlyAfterAReload)
{
    const std::string path = "/opt/tarvex/params.json";
    const std::string fixture = testsupport::readFile(path);
    Parameters& params = tarvex::Globals::m_parameters;

    // Changing the file on disk leaves the in-memory log level at 1. Only init reads the file
    // again; it returns 0 and gives 4.
    testsupport::writeFile(path, R"({"loggerSettings": {"logLevel": 4}})", 0600);
    EXPECT_EQ(params.loggerSettings().logLevel, 1);
    EXPECT_EQ(params.init(), 0);
    EXPECT_EQ(params.loggerSettings().logLevel, 4);

    // Restoring the fixture and reloading brings back the values seen before main, so later tests
    // in this process see the original settings.
    testsupport::writeFile(path, fixture, 0600);
    EXPECT_EQ(params.init(), 0);
    EXPECT_EQ(params.loggerSettings(), kSeen.logger);
}

}  // namespace
