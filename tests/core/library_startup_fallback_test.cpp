// A settings file cut short and no constants file at all: every program must
// still reach main() with working settings, the built-in server URL, and a
// log of what went wrong.
//
// sandbox: --file @SRC@/fixtures/startup/corrupt_params.json:/opt/tarvex/params.json

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fresh_start.h"
#include "tarvex/globals.h"

namespace {

struct SeenBeforeMain {
    nlohmann::json document;
    LoggerSettings logger;
    ExternalModuleSettings external_module;
    std::string stream_url;
    std::string server_url;
    tarvex::BoardConfig board;
};

const SeenBeforeMain kSeen = [] {
    const Parameters& params = tarvex::Globals::m_parameters;
    return SeenBeforeMain{params.asJson(),
                          params.loggerSettings(),
                          params.externalModuleSettings(),
                          params.cameraSettings().streamUrl,
                          tarvex::Globals::m_parameters_constants.serverUrl(),
                          tarvex::Globals::m_board_config};
}();

TEST(LibraryStartupFallback, BrokenSettingsFileGivesTheDefaults)
{
    EXPECT_EQ(kSeen.document, Parameters::defaultParameters);
    EXPECT_EQ(kSeen.logger, LoggerSettings{});
    EXPECT_EQ(kSeen.external_module, ExternalModuleSettings{});
    EXPECT_EQ(kSeen.stream_url, Parameters::defaultParameters["camUrl"]);
    EXPECT_EQ(kSeen.board, tarvex::BoardConfigs::getAllwinnerV3sBrevlonOskConfig());
}

TEST(LibraryStartupFallback, MissingConstantsFileGivesTheBuiltInServerUrl)
{
    EXPECT_EQ(kSeen.server_url, ParametersConstants::defaultConstants["serverUrl"]);
    EXPECT_FALSE(std::filesystem::exists("/opt/tarvex/constants.json"));  // never created
}

TEST(LibraryStartupFallback, LoadFailuresAreReportedOnStandardError)
{
    const std::string err = testsupport::stderrOfFreshStart();
    EXPECT_NE(err.find("[FALLBACK] parse param error at byte: 64\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[FALLBACK] Settings /opt/tarvex/params.json not loaded: starting from the default "
                       "parameters\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[FALLBACK] parse param error at byte: 1\n"), std::string::npos) << err;  // constants
}

TEST(LibraryStartupFallback, ProgramsGoOnAfterTheirOwnReload)
{
    // What every main() does first: reload, then read the logger settings.
    Parameters& params = tarvex::Globals::m_parameters;
    EXPECT_EQ(params.init(), -1);
    EXPECT_EQ(params.loggerSettings(), LoggerSettings{});
    // The broken file is left for inspection until the next save.
    EXPECT_EQ(testsupport::readFile("/opt/tarvex/params.json"),
              testsupport::readFile(std::string(TARVEX_TEST_SOURCE_DIR) + "/core/fixtures/startup/corrupt_params.json"));
}

}  // namespace
