// sandbox: --net --overlay /etc/ssl/certs
// The REST layer against a real TLS server: what reaches the wire, what a
// caller gets back on each kind of failure, and where redirects may lead.
#include <restclient/restclient.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "child_process.h"
#include "package_download.h"
#include "update_server_peer.h"

using testsupport::UpdateServerPeer;
using nlohmann::json;

namespace {

class RestClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RestClient::init(), 0); }
    void TearDown() override { RestClient::disable(); }
};

TEST_F(RestClientTest, SendsThePathBodyAndHeadersGiven)
{
    UpdateServerPeer server(json{{"routes",
                              {{"GET /api/a", {{"body", "hello"}}},
                               {"POST /api/b", {{"status", 201}, {"body", json{{"k", 1}}}}}}}});
    RestClient::Connection c("https://127.0.0.1/api");
    c.SetHeaders({{"Host", "server.example"}, {"Content-Type", "application/json"}, {"X-Empty", ""}});
    c.SetTimeout(10);

    const auto got = c.get("/a");
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, "hello");
    EXPECT_EQ(got.headers.at("Content-Length"), "5");

    const auto posted = c.post("/b", R"({"x":1})");
    EXPECT_EQ(posted.code, 201);
    EXPECT_EQ(posted.body, R"({"k":1})");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["body"], R"({"x":1})");
    EXPECT_EQ(requests[1]["headers"]["Host"], "server.example");
    EXPECT_EQ(requests[1]["headers"]["Content-Type"], "application/json") << "libcurl's own form type replaced";
    EXPECT_EQ(requests[1]["headers"]["X-Empty"], "");
}

TEST_F(RestClientTest, GivesLibcurlsNumberWhenNoAnswerCame)
{
    UpdateServerPeer trusted(json{{"routes", {{"GET /silent", {{"silent", true}}}, {"GET /ok", json::object()}}}});
    UpdateServerPeer selfSigned(json{{"routes", {{"GET /ok", json::object()}}}},
                                {"127.0.0.2", 443, UpdateServerPeer::Tls::SelfSigned});

    RestClient::Connection slow("https://127.0.0.1");
    slow.SetTimeout(1);
    EXPECT_EQ(slow.get("/silent").code, 28) << "time-out";

    RestClient::Connection checked("https://127.0.0.2");
    const auto refused = checked.get("/ok");
    EXPECT_EQ(refused.code, 60) << "certificate not trusted";
    EXPECT_FALSE(refused.body.empty()) << "libcurl's error text";

    RestClient::Connection unchecked("https://127.0.0.2");
    unchecked.SetVerifyPeer(false);
    EXPECT_EQ(unchecked.get("/ok").code, 200);

    RestClient::Connection nobody("https://127.0.0.3:9");
    nobody.SetTimeout(2);
    EXPECT_EQ(nobody.get("/").code, 7) << "connection refused";
}

// A login must never be resent in clear or to an unverified host because the
// server (or someone in between) answered with a redirect.
TEST_F(RestClientTest, RedirectsFromHttpsStayOnHttps)
{
    UpdateServerPeer plain(json{{"routes", {{"POST /login", {{"body", "plain"}}}}}},
                           {"127.0.0.2", 80, UpdateServerPeer::Tls::None});
    UpdateServerPeer second(json{{"routes", {{"POST /login", {{"body", "second"}}}}}},
                           {"127.0.0.2", 443, UpdateServerPeer::Tls::Trusted});
    UpdateServerPeer first(json{{"routes",
                             {{"POST /to-http", {{"status", 307}, {"redirect", "http://127.0.0.2/login"}}},
                              {"POST /to-https", {{"status", 307}, {"redirect", "https://127.0.0.2/login"}}},
                              {"GET /loop", {{"status", 302}, {"redirect", "/loop"}}}}}});

    RestClient::Connection c("https://127.0.0.1");
    c.FollowRedirects(true, -1);
    // Room for two TLS handshakes with a Python server on a loaded machine.
    c.SetTimeout(15);
    const auto toHttp = c.post("/to-http", "secret");
    EXPECT_NE(toHttp.code, 200);
    EXPECT_TRUE(plain.requests().empty()) << "nothing may reach the http server";

    const auto toHttps = c.post("/to-https", "secret");
    EXPECT_EQ(toHttps.code, 200);
    EXPECT_EQ(toHttps.body, "second");

    // Without the time-out an endless redirect loop never ends.
    c.SetTimeout(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(c.get("/loop").code, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "the time-out ends an endless redirect loop";

    RestClient::Connection fromHttp("http://127.0.0.2");
    fromHttp.FollowRedirects(true, -1);
    EXPECT_EQ(fromHttp.post("/login", "x").body, "plain");
}

TEST_F(RestClientTest, DownloadsIntoAFileOnlyWhatASuccessCarries)
{
    const std::string payload(3 * 1024 * 1024 + 17, 'p');
    testsupport::writeFile("/tmp/payload.bin", payload);
    UpdateServerPeer server(json{{"routes",
                              {{"GET /pkg", {{"file", "/tmp/payload.bin"}}},
                               {"GET /moved", {{"status", 302}, {"redirect", "/pkg"}}},
                               {"GET /stall", {{"file", "/tmp/payload.bin"}, {"stall_after", 1000}}},
                               {"GET /gone", {{"status", 404}, {"body", "error page"}}}}}});
    RestClient::Connection c("https://127.0.0.1");
    // Room for 3 MiB over TLS on a loaded machine; the stall gets less below.
    c.SetTimeout(30);
    c.FollowRedirects(true, -1);

    auto r = c.download("/moved", "/tmp/out.bin");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(testsupport::readFile("/tmp/out.bin"), payload);

    r = c.download("/gone", "/tmp/out.bin");
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(testsupport::readFile("/tmp/out.bin"), "") << "an error page is not the file";

    c.SetTimeout(2);
    r = c.download("/stall", "/tmp/out.bin");
    EXPECT_EQ(r.code, 28) << "a transfer that stops is ended";

    r = c.download("/pkg", "/nonexistent-dir/out.bin");
    EXPECT_NE(r.code, 200);
    EXPECT_NE(r.body.find("/nonexistent-dir/out.bin"), std::string::npos);
}

// Answers are kept in memory on a board with little of it: past 1 MiB a
// request fails, whether or not the server announced the length.
TEST_F(RestClientTest, AnAnswerOverOneMebibyteFailsItsRequest)
{
    const std::string limit(RestClient::kMaxAnswerBytes, 'a');
    testsupport::writeFile("/tmp/limit.json", limit);
    testsupport::writeFile("/tmp/over.json", limit + "b");
    UpdateServerPeer server(json{{"routes",
                              {{"GET /limit", {{"file", "/tmp/limit.json"}}},
                               {"GET /over", {{"file", "/tmp/over.json"}}},
                               {"GET /over-unannounced", {{"file", "/tmp/over.json"}, {"no_length", true}}},
                               {"POST /over", {{"file", "/tmp/over.json"}}}}}});
    RestClient::Connection c("https://127.0.0.1");
    c.SetTimeout(10);
    EXPECT_EQ(c.get("/limit").body.size(), limit.size());
    for (const auto& r : {c.get("/over"), c.get("/over-unannounced"), c.post("/over", "{}")}) {
        EXPECT_EQ(r.code, 63);
        EXPECT_EQ(r.body, "answer larger than 1048576 bytes");
    }
    // Only a download streams, so it has no such limit.
    EXPECT_EQ(c.download("/over-unannounced", "/tmp/out.bin").code, 200);
    EXPECT_EQ(testsupport::readFile("/tmp/out.bin").size(), limit.size() + 1);
}

// A download into a file stops at its limit whatever the server does: one
// that never ends (chunked, or sent on past the length it announced) and
// one that announces more than the limit before any body.
TEST_F(RestClientTest, ADownloadStopsAtItsLimitOrAtTheLengthAnnounced)
{
    UpdateServerPeer server(json{{"routes",
                              {{"GET /endless", {{"endless", true}}},
                               {"GET /announced", {{"endless", true}, {"length", 3 << 20}}},
                               {"GET /huge", {{"endless", true}, {"length", 1LL << 40}}}}}});
    struct Case {
        const char* path;
        std::uint64_t limit;
        int code;
        std::uint64_t atMost;  // bytes the file may then hold
    };
    const Case cases[] = {
        {"/endless", 5 << 20, 63, 5 << 20},
        {"/announced", 5 << 20, 200, 3 << 20},
        {"/announced", 0, 200, 3 << 20},  // no limit: the announced length ends it
        {"/huge", 5 << 20, 63, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
        RestClient::Connection conn("https://127.0.0.1");
        conn.SetTimeout(30);
        conn.SetMaxDownloadBytes(c.limit);
        const auto r = conn.download(c.path, "/tmp/out.bin");
        EXPECT_EQ(r.code, c.code) << r.body;
        const auto size = std::filesystem::file_size("/tmp/out.bin");
        EXPECT_LE(size, c.atMost);
        if (c.code == 200) {
            EXPECT_EQ(size, c.atMost);
        } else {
            EXPECT_EQ(r.body, "answer larger than " + std::to_string(c.limit) + " bytes");
        }
    }
}

// A package that trickles in fails like one that stalls; the window is
// shortened here from the minute the updater gives it.
TEST_F(RestClientTest, APackageSlowerThanItsPaceFailsItsDownload)
{
    testsupport::writeFile("/tmp/pkg.bin", std::string(6000, 'p'));
    UpdateServerPeer server(
        json{{"routes",
              {{"GET /slow", {{"file", "/tmp/pkg.bin"}, {"trickle", {{"bytes", 100}, {"every", 0.2}}}}},
               {"GET /brisk", {{"file", "/tmp/pkg.bin"}, {"trickle", {{"bytes", 3000}, {"every", 0.2}}}}}}}});
    const DownloadPace pace{1024, 2};
    const auto started = std::chrono::steady_clock::now();
    const std::string error = downloadPackageFile("https://127.0.0.1/slow", "/tmp/out.bin", pace).error;
    EXPECT_NE(error.find("slower than 1024 bytes/s for 2 s"), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(downloadPackageFile("https://127.0.0.1/brisk", "/tmp/out.bin", pace).error, "");
    EXPECT_EQ(testsupport::readFile("/tmp/out.bin").size(), 6000u);
}

}  // namespace
