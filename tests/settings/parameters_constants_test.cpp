// The constants store: the server URL from "constants.json", and the built-in
// one whenever the file cannot give a usable one.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/parameters_constants.h"

using testsupport::LogCapture;
using tarvex::level;

namespace {

// The expected default is taken from the class's own table, so the checks hold whatever URL it
// has. at() throws during static setup if the key is missing.
const std::string kDefaultUrl = ParametersConstants::defaultConstants.at("serverUrl").get<std::string>();

class ParametersConstantsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own folder named after the test. Leftovers from an earlier run are
        // removed first.
        m_dir = "/tmp/constants-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_path = m_dir + "/constants.json";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string m_dir;
    std::string m_path;
};

TEST_F(ParametersConstantsTest, DefaultUrlIsAnHttpsBaseUrl)
{
    EXPECT_TRUE(kDefaultUrl.starts_with("https://"));
    EXPECT_EQ(kDefaultUrl.find('/', 8), std::string::npos);
    EXPECT_EQ(kDefaultUrl.find(':', 6), std::string::npos);
}

TEST_F(ParametersConstantsTest, FileDecidesTheUrlOrTheDefaultStandsIn)
{
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        int result;
        const char* url;  // nullptr: the default
        level lvl;
        const char* message;  // nullptr: none
    };
    // Valid JSON without a usable "serverUrl" keeps the default, returns 0 and logs nothing.
    // Unparsable text returns -1. A "serverUrl" of the wrong type returns -1 and falls back to the
    // default.
    const Case cases[] = {
        {"server URL", R"({"serverUrl": "https://srv.example", "other": 1})", 0, "https://srv.example", level::info,
         "Find all constants params success"},
        {"empty object", "{}", 0, nullptr, level::info, nullptr},
        {"object without the URL", R"({"other": 1})", 0, nullptr, level::info, nullptr},
        {"array", "[1, 2]", 0, nullptr, level::info, nullptr},
        {"number", "5", 0, nullptr, level::info, nullptr},
        {"missing file", nullptr, -1, nullptr, level::err, "parse param error at byte: 1"},
        {"empty file", "", -1, nullptr, level::err, "parse param error at byte: 1"},
        {"trailing text", R"({"serverUrl": "https://srv.example"} x)", -1, nullptr, level::err,
         "parse param error at byte: "},
        {"URL is null", R"({"serverUrl": null})", -1, nullptr, level::err, "\"serverUrl\" in"},
        {"URL is a number", R"({"serverUrl": 443})", -1, nullptr, level::err, "is a JSON number, using the default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first lets the "missing file" case see none. A new store and log
        // capture are made for each case.
        std::filesystem::remove(m_path);
        if (c.content)
            testsupport::writeFile(m_path, c.content);
        LogCapture log;
        ParametersConstants constants(m_path, true);
        EXPECT_EQ(constants.init(), c.result);
        EXPECT_EQ(constants.serverUrl(), c.url ? c.url : kDefaultUrl);
        if (c.message)
            EXPECT_TRUE(log.contains(c.lvl, c.message)) << ::testing::PrintToString(log.texts());
        else
            EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());
    }
}

TEST_F(ParametersConstantsTest, FailedReloadKeepsTheLoadedUrl)
{
    testsupport::writeFile(m_path, R"({"serverUrl": "https://first.example"})");
    // Built with false, the store has already read the file: after the failed init below, the
    // first URL is still there.
    ParametersConstants constants(m_path, false);
    testsupport::writeFile(m_path, "{not json");
    EXPECT_EQ(constants.init(), -1);
    EXPECT_EQ(constants.serverUrl(), "https://first.example");

    testsupport::writeFile(m_path, R"({"serverUrl": "https://second.example"})");
    EXPECT_EQ(constants.init(), 0);
    // A later successful init replaces the kept URL with the new one.
    EXPECT_EQ(constants.serverUrl(), "https://second.example");
}

TEST_F(ParametersConstantsTest, NeverLoadedStoreGivesTheDefault)
{
    const ParametersConstants constants(m_path, true);
    EXPECT_EQ(constants.serverUrl(), kDefaultUrl);
    // A store that is never initialised gives the default and creates no file.
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(ParametersConstantsTest, SaveLeavesTheFileAlone)
{
    const std::string text = R"({"serverUrl": "https://srv.example"})";
    testsupport::writeFile(m_path, text);
    ParametersConstants constants(m_path, false);
    // save returns 0 and leaves the text exactly as it was written.
    EXPECT_EQ(constants.save(), 0);
    EXPECT_EQ(testsupport::readFile(m_path), text);
}

}  // namespace
