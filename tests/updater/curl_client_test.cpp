// sandbox: --net --overlay /etc/ssl/certs
// The update server client against the scripted server: the requests it
// makes, how each kind of answer reaches its caller, and what never reaches
// the log.
#include <gtest/gtest.h>

#include <stdexcept>

#include "curl_client.h"
#include "log_capture.h"
#include "tarvex/exceptions.h"
#include "update_server_peer.h"

using nlohmann::json;
using testsupport::UpdateServerPeer;

namespace {

const char* const kBase = "https://127.0.0.1/api/bv";

json answer(const json& body)
{
    return json{{"body", body}};
}

TEST(CurlClient, LogsInWithoutAuthorizationThenSendsTheBearerToken)
{
    UpdateServerPeer server(json{
        {"routes",
         {{"POST /api/bv/login", answer({{"accessToken", "tok-SECRET"}})},
          {"GET /api/bv/login",
           answer({{"wsUrl", "wss://s"}, {"turnServers", {{{"url", "turn:t"}, {"credential", "TURN-PASS"}}}}})},
          {"POST /api/bv/version", answer({{"firmwareVersion", 67841}, {"forcedUpdate", false}, {"url", ""}})},
          {"GET /api/bv/config", answer({{"camUrl", "rtsp://c"}})},
          {"POST /api/bv/status", answer(json::object())}}}});
    testsupport::LogCapture log;
    json document;
    {
        CurlClient client(kBase);
        client.login("4242", "pw-73925846", document);
        client.fetchLogin(document);
        EXPECT_EQ(document["turnServers"][0]["credential"], "TURN-PASS");
        client.checkVersion(67841, document);
        client.fetchConfig(document);
        client.sendStatus("OK", 0, document);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0]["body"], R"({"name":"4242","pass":"pw-73925846"})");
    EXPECT_FALSE(requests[0]["headers"].contains("Authorization"));
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i]["headers"]["Authorization"], "Bearer tok-SECRET") << requests[i]["path"];
    EXPECT_EQ(requests[2]["body"], R"({"firmwareVersion":67841})");
    EXPECT_EQ(requests[4]["body"], R"({"code":0,"msg":"OK"})");
    const auto& headers = requests[0]["headers"];
    EXPECT_EQ(headers["Host"], "127.0.0.1");
    EXPECT_EQ(headers["Accept"], "*/*");
    EXPECT_EQ(headers["Content-Type"], "application/json");
    EXPECT_EQ(headers["Connection"], "keep-alive");

    EXPECT_TRUE(log.contains(tarvex::level::info, "Status code: 200"));
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find("tok-SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("TURN-PASS"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw-73925846"), std::string::npos) << line;
    }
}

TEST(CurlClient, AnEmptyBodyKeepsTheDocumentAndTheToken)
{
    UpdateServerPeer server(json{{"routes",
                                  {{"POST /api/bv/login", json::array({answer({{"accessToken", "first"}}), json::object()})},
                                   {"GET /api/bv/config", json::object()}}}});
    CurlClient client(kBase);
    json document;
    client.login("1", "p", document);
    client.login("1", "p", document);
    EXPECT_EQ(document, json({{"accessToken", "first"}}));
    client.fetchConfig(document);
    EXPECT_EQ(server.requests().back()["headers"]["Authorization"], "Bearer first");
}

TEST(CurlClient, ReportsEachKindOfBadAnswer)
{
    UpdateServerPeer server(json{{"routes",
                                  {{"POST /api/bv/login", json::array({answer({{"other", 1}}), answer("{not json")})},
                                   {"POST /api/bv/version", answer({{"firmwareVersion", "1.9"}})},
                                   {"GET /api/bv/login", {{"status", 401}}},
                                   {"GET /api/bv/config", {{"status", 500}, {"body", "oops"}}}}}});
    CurlClient client(kBase);
    json document;
    try {
        client.login("1", "p", document);
        ADD_FAILURE() << "no token";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        EXPECT_NE(std::string(e.what()).find("type must be string, but is null"), std::string::npos);
    }
    // Reported by endpoint, code and length: the parser's excerpt could hold a secret.
    try {
        client.login("1", "p", document);
        ADD_FAILURE() << "not JSON";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unreadable answer to /login: HTTP 200, 9 bytes");
    }
    try {
        client.checkVersion(67841, document);
        ADD_FAILURE();
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
    }
    for (const auto& [call, code] : {std::pair<void (CurlClient::*)(json&), const char*>{&CurlClient::fetchLogin, "401"},
                                     {&CurlClient::fetchConfig, "500"}}) {
        try {
            (client.*call)(document);
            ADD_FAILURE() << code;
        } catch (const tarvex::http_error& e) {
            EXPECT_STREQ(e.what(), code);
        }
    }
}

TEST(CurlClient, ASilentServerTimesOutAfterTenSeconds)
{
    UpdateServerPeer server(json{{"routes", {{"GET /api/bv/config", {{"silent", true}}}}}});
    CurlClient client(kBase);
    json document;
    const auto start = std::chrono::steady_clock::now();
    try {
        client.fetchConfig(document);
        ADD_FAILURE();
    } catch (const tarvex::http_error& e) {
        EXPECT_STREQ(e.what(), "Timeout was reached");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(CurlClient, RefusesAnUntrustedCertificateUnlessValidationIsSkipped)
{
    UpdateServerPeer server(json{{"routes", {{"GET /api/bv/config", answer({{"a", 1}})}}}},
                            {"127.0.0.1", 443, UpdateServerPeer::Tls::SelfSigned});
    CurlClient client(kBase);
    json document;
    EXPECT_THROW(client.fetchConfig(document), tarvex::http_error);
    EXPECT_TRUE(server.requests().empty());
    skip_validate = true;
    client.fetchConfig(document);
    skip_validate = false;
    EXPECT_EQ(document["a"], 1);
}

TEST(CurlClient, NeverFollowsARedirectFromHttpsToHttp)
{
    UpdateServerPeer plain(json{{"routes", {{"POST /login", answer({{"accessToken", "x"}})}}}},
                           {"127.0.0.2", 80, UpdateServerPeer::Tls::None});
    UpdateServerPeer server(
        json{{"routes", {{"POST /api/bv/login", {{"status", 308}, {"redirect", "http://127.0.0.2/login"}}}}}});
    CurlClient client(kBase);
    json document;
    EXPECT_THROW(client.login("1", "secret", document), tarvex::http_error);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(CurlClient, AnUnparsableBaseUrlIsRefusedBeforeAnyRequest)
{
    CurlClient client("");
    json document;
    EXPECT_THROW(client.fetchConfig(document), std::runtime_error);
}

}  // namespace
