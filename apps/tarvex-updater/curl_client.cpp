#include "curl_client.h"

#include <curl/curl.h>
#include <restclient/restclient.h>

#include <stdexcept>

#include "tarvex/exceptions.h"
#include "tarvex/logger.h"
#include "tarvex/url_parser.h"

using tarvex::Logger;
using tarvex::level;

bool skip_validate = false;

namespace {
// The REST layer's number for an answer past its size limit.
constexpr int kAnswerTooLarge = 63;
constexpr int kHttpOk = 200;
}  // namespace

CurlClient::CurlClient(const std::string& baseUrl) : HttpClientI(baseUrl), curlReady(RestClient::init() == 0) {}

CurlClient::~CurlClient()
{
    if (curlReady)
        RestClient::disable();
}

void CurlClient::prepareRequest(RestClient::Connection& connection)
{
    const auto url = URLParser::parse_url(baseUrl);
    if (!url)
        throw std::runtime_error("Invalid update server URL");
    RestClient::HeaderFields headers = {
        {"Accept", "*/*"},
        {"Content-Type", "application/json"},
        {"Connection", "keep-alive"},
        {"Host", url->host},
    };
    if (!token.empty())
        headers["Authorization"] = "Bearer " + token;
    connection.SetHeaders(headers);
    connection.SetTimeout(timeout);
    // Unlimited: the time-out ends a redirect loop.
    connection.FollowRedirects(true, -1);
    connection.SetVerifyPeer(!skip_validate);
}

bool CurlClient::request(Method method, const std::string& path, const std::string& body, nlohmann::json& document)
{
    // libcurl's global state is set up once for the client's life; only a
    // failed set-up is tried again.
    if (!curlReady && !(curlReady = RestClient::init() == 0))
        throw std::runtime_error("CURL init error");
    RestClient::Connection connection(baseUrl);
    prepareRequest(connection);
    const RestClient::Response response =
        method == Method::Get ? connection.get(path) : connection.post(path, body);

    Logger::log(level::info, "Status code: %d", response.code);
    if (response.code == CURLE_OPERATION_TIMEDOUT)
        throw tarvex::http_error(std::string("Timeout was reached"));
    // Not a passing fault of the link: asking again would fetch it again.
    if (response.code == kAnswerTooLarge)
        throw std::runtime_error("Answer to " + path + " larger than " + std::to_string(RestClient::kMaxAnswerBytes) +
                                 " bytes");
    if (response.code != kHttpOk) {
        if (response.code < 100)  // no answer: libcurl says why
            Logger::log(level::err, "Request %s failed: %s", path.c_str(), response.body.c_str());
        throw tarvex::http_error(response.code);
    }
    // Bodies carry the access token and TURN credentials: only their size
    // reaches the log.
    Logger::log(level::info, "Response: %zu bytes", response.body.size());
    if (response.body.empty())
        return false;
    // The parser's message quotes the body where it stopped, and a body cut
    // short stops inside the token or a TURN credential: never passed on.
    nlohmann::json parsed = nlohmann::json::parse(response.body, nullptr, false, false);
    if (parsed.is_discarded())
        throw std::runtime_error("Unreadable answer to " + path + ": HTTP " + std::to_string(response.code) + ", " +
                                 std::to_string(response.body.size()) + " bytes");
    document = std::move(parsed);
    return true;
}

void CurlClient::login(const std::string& name, const std::string& pass, nlohmann::json& document)
{
    const nlohmann::json body = {{"name", name}, {"pass", pass}};
    if (request(Method::Post, "/login", body.dump(), document))
        token = document["accessToken"].get<std::string>();
}

void CurlClient::fetchLogin(nlohmann::json& document)
{
    request(Method::Get, "/login", {}, document);
}

void CurlClient::checkVersion(uint64_t version, nlohmann::json& document)
{
    const nlohmann::json body = {{"firmwareVersion", version}};
    if (request(Method::Post, "/version", body.dump(), document))
        (void)document["firmwareVersion"].get<double>();
}

void CurlClient::fetchConfig(nlohmann::json& document)
{
    request(Method::Get, "/config", {}, document);
}

void CurlClient::sendStatus(const std::string& msg, uint64_t code, nlohmann::json& document)
{
    const nlohmann::json body = {{"code", code}, {"msg", msg}};
    request(Method::Post, "/status", body.dump(), document);
}
