// sandbox: --net --overlay /etc/ssl/certs --tmpfs /firmware
// The update server's procedure: transient failures are retried, the
// server's settings are stored encrypted, the result is reported once, and
// the login uses the configured password.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "child_process.h"
#include "log_capture.h"
#include "login_password.h"
#include "tarvex/globals.h"
#include "tarvex/shared_records.h"
#include "update_server_peer.h"
#include "updater.h"

using nlohmann::json;
using testsupport::readFile;
using testsupport::UpdateServerPeer;

namespace {

const std::string kBase = "https://127.0.0.1/api/bv";

// Millisecond pauses, so the retried logins of the first test and the updater's other waits take
// only a moment.
UpdaterPauses quick()
{
    return {std::chrono::milliseconds(1), std::chrono::milliseconds(50), std::chrono::milliseconds(1)};
}

// Wraps a body as a route answer with no "status" given, which the successful routes below rely
// on.
json answer(const json& body)
{
    return json{{"body", body}};
}

// Canned answers keyed by "METHOD path" for the whole login, settings, version and report
// sequence; only the version answer differs between tests, so each test picks the update decision
// it exercises.
json serverRoutes(const json& version)
{
    return {{"POST /api/bv/login", answer({{"accessToken", "tok-1"}})},
            {"GET /api/bv/login",
             answer({{"wsUrl", "wss://ws.example"},
                     {"turnServers", {{{"url", "turn:t"}, {"credential", "TURN-PASS"}, {"username", "u"}}}}})},
            {"POST /api/bv/version", answer(version)},
            {"GET /api/bv/config", answer({{"camUrl", "rtsp://cam"}})},
            {"POST /api/bv/status", answer(json::object())}};
}

class RemoteUpdate : public ::testing::Test {
protected:
    // The IMEI written here is what the updater sends as the login name, as the first test checks;
    // an ASSERT failing here stops the test before its body runs.
    void SetUp() override
    {
        tarvex::ModemData modem{};
        modem.imei = 866123456789012ULL;
        ASSERT_EQ(tarvex::SharedModemData::write(modem), 0);
    }
};

TEST_F(RemoteUpdate, RetriesTransientFailuresThenStoresTheSettingsAndReports)
{
    json routes = serverRoutes({{"firmwareVersion", 67841}, {"forcedUpdate", false}, {"url", ""}});
    // An array is served one entry per request, so two server errors come before the success and
    // the updater must log in three times.
    routes["POST /api/bv/login"] = json::array({{{"status", 503}}, {{"status", 500}}, answer({{"accessToken", "tok-1"}})});
    UpdateServerPeer server(json{{"routes", routes}});
    testsupport::LogCapture log;
    Updater updater(quick());
    // A result of 0 with state Done means the transient failures did not end the run.
    EXPECT_EQ(updater.remoteFirmwareUpdate(kBase, "/firmware/update.tar.gz"), 0);
    EXPECT_EQ(updater.getState(), UpdaterState::Done);

    EXPECT_EQ(server.requests("POST", "/api/bv/login").size(), 3u);
    EXPECT_TRUE(log.contains(tarvex::level::err, "Http error: 503"));
    const auto login = server.requests("POST", "/api/bv/login").back();
    // The name is the IMEI from SetUp, and the password is the value loginPassword gives when no
    // key file exists.
    EXPECT_EQ(login["body"], R"({"name":"866123456789012","pass":"73925846"})");
    const auto status = server.requests("POST", "/api/bv/status");
    ASSERT_EQ(status.size(), 1u);
    // Exactly one status report, carrying code 0 and "OK".
    EXPECT_EQ(status[0]["body"], R"({"code":0,"msg":"OK"})");

    // Stored encrypted, read back through the library.
    const std::string file = readFile("/opt/tarvex/params.json");
    // Neither the secret nor the URL may appear as plain text in the stored file, yet init below
    // reads both back, so the file holds them encrypted.
    EXPECT_EQ(file.find("TURN-PASS"), std::string::npos);
    EXPECT_EQ(file.find("wss://ws.example"), std::string::npos);
    // Reloading from the file makes the checks below test what was stored rather than values still
    // in memory.
    tarvex::Globals::m_parameters.init();
    const auto settings = tarvex::Globals::m_parameters.serverSettings();
    EXPECT_EQ(settings.wsUrl, "wss://ws.example");
    EXPECT_EQ(settings.camUrl, "rtsp://cam");
    ASSERT_EQ(settings.turnServers.size(), 1u);
}

TEST_F(RemoteUpdate, EndsWithTheCodeOfTheFailureAndReportsIt)
{
    struct Case {
        const char* what;
        json version;
        int result;
        const char* msgStart;
    };
    // Each case ends the run with the code listed, and the single status report must carry that
    // same code and a message starting with msgStart.
    const Case cases[] = {
        {"no url", {{"firmwareVersion", 1}, {"forcedUpdate", false}}, 254, "[json.exception.type_error.302]"},
        {"forced, package missing",
         {{"firmwareVersion", 1}, {"forcedUpdate", true}, {"url", "https://127.0.0.1/none.tar.gz"}},
         18,
         "Cannot get update package (wget)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server and updater for each case, so request counts do not carry over from one
        // case to the next.
        UpdateServerPeer server(json{{"routes", serverRoutes(c.version)}});
        Updater updater(quick());
        EXPECT_EQ(updater.remoteFirmwareUpdate(kBase, "/firmware/update.tar.gz"), c.result);
        EXPECT_EQ(updater.getState(), UpdaterState::Error);
        const auto status = server.requests("POST", "/api/bv/status");
        ASSERT_EQ(status.size(), 1u);
        // The recorded body is raw JSON text, so it is parsed before its fields are compared.
        const json body = json::parse(status[0]["body"].get<std::string>());
        EXPECT_EQ(body["code"], c.result);
        // rfind at position 0 matches only a prefix, which leaves the rest of the message free.
        EXPECT_EQ(body["msg"].get<std::string>().rfind(c.msgStart, 0), 0u) << body["msg"];
    }
}

TEST_F(RemoteUpdate, InstallsOnlyWhenForcedUpdateIsTrue)
{
    // A string "true", the number 1 and an absent key must each count as not forced; the package
    // test below shows that a boolean true installs.
    for (const json& forced : {json("true"), json(1), json(nullptr)}) {
        SCOPED_TRACE(forced.dump());
        json version = {{"firmwareVersion", 2}, {"url", "https://127.0.0.1/pkg.tar.gz"}};
        if (!forced.is_null())
            version["forcedUpdate"] = forced;
        UpdateServerPeer server(json{{"routes", serverRoutes(version)}});
        Updater updater(quick());
        EXPECT_EQ(updater.remoteFirmwareUpdate(kBase, "/firmware/update.tar.gz"), 0);
        // No request for the package shows that nothing was downloaded, even though the run still
        // ends with 0.
        EXPECT_TRUE(server.requests("GET", "/pkg.tar.gz").empty());
    }
}

// The package host is not the update server: it gets none of its
// credentials, and an https address keeps it on https.
TEST_F(RemoteUpdate, ThePackageHostGetsNoBearerToken)
{
    // Builds a package whose package_overlay tree holds one file, plus a .md5 file holding the 32
    // hex digits that md5sum prints.
    std::system("rm -rf /tmp/tree && mkdir -p /tmp/tree/package_overlay/opt/tarvex && "
                "echo v2 > /tmp/tree/package_overlay/opt/tarvex/installed.txt && "
                "tar -C /tmp/tree -czf /tmp/pkg.tar.gz package_overlay && "
                "md5sum /tmp/pkg.tar.gz | cut -c1-32 > /tmp/pkg.tar.gz.md5");
    UpdateServerPeer packages(json{{"routes",
                                    {{"GET /pkg.tar.gz", {{"file", "/tmp/pkg.tar.gz"}}},
                                     {"GET /pkg.tar.gz.md5", {{"file", "/tmp/pkg.tar.gz.md5"}}}}}},
                              {"127.0.0.2", 443, UpdateServerPeer::Tls::Trusted});
    UpdateServerPeer server(json{
        {"routes",
         serverRoutes({{"firmwareVersion", 1}, {"forcedUpdate", true}, {"url", "https://127.0.0.2/pkg.tar.gz"}})}});
    Updater updater(quick());
    EXPECT_EQ(updater.remoteFirmwareUpdate(kBase, "/firmware/update.tar.gz"), 0);
    // The overlay's file arriving under /opt/tarvex shows the package was fetched, checked and
    // installed.
    EXPECT_EQ(readFile("/opt/tarvex/installed.txt"), "v2\n");
    // Exactly the package and its .md5 were requested, and neither request may carry an
    // Authorization header.
    ASSERT_EQ(packages.requests().size(), 2u);
    for (const auto& r : packages.requests())
        EXPECT_FALSE(r["headers"].contains("Authorization"));
    // The update server itself does get the token its login answered, so the header's absence
    // above is specific to the package host.
    EXPECT_EQ(server.requests("POST", "/api/bv/version").at(0)["headers"]["Authorization"], "Bearer tok-1");
}

TEST_F(RemoteUpdate, AnUnparsableServerUrlFailsWithoutARequest)
{
    testsupport::LogCapture log;
    Updater updater(quick());
    // An empty URL throws before any server is needed, and the failure is logged at critical
    // level.
    EXPECT_THROW(updater.remoteFirmwareUpdate("", "/firmware/update.tar.gz"), std::runtime_error);
    EXPECT_TRUE(log.contains(tarvex::level::critical, "Unexpected error: Invalid update server URL"));
}

// A 0600 key file gives its first line only; a missing file, or one at 0644, gives the default.
TEST(LoginPassword, ComesFromARootOnlyKeyFileOrTheDefault)
{
    ::unlink(kLoginPasswordFile);
    EXPECT_EQ(loginPassword(), "73925846");
    testsupport::writeFile(kLoginPasswordFile, "s3cret-login\nignored\n", 0600);
    EXPECT_EQ(loginPassword(), "s3cret-login");
    ::chmod(kLoginPasswordFile, 0644);
    EXPECT_EQ(loginPassword(), "73925846") << "a file others can read is not trusted";
    ::unlink(kLoginPasswordFile);
}

}  // namespace
