#pragma once
// The update server client over the REST layer: JSON requests with a bearer
// token once one was received, 10 s per request, the server's certificate
// checked unless skip_validate is set.

#include <string>

#include "http_client.h"

namespace RestClient {
class Connection;
}

// Set by "--skip-validate": certificates are not verified.
extern bool skip_validate;

class CurlClient final : public HttpClientI {
public:
    explicit CurlClient(const std::string& baseUrl);
    ~CurlClient() override;

    void login(const std::string& name, const std::string& pass, nlohmann::json& document) override;
    void fetchLogin(nlohmann::json& document) override;
    void checkVersion(uint64_t version, nlohmann::json& document) override;
    void fetchConfig(nlohmann::json& document) override;
    void sendStatus(const std::string& msg, uint64_t code, nlohmann::json& document) override;

    // Headers, time-out, redirects and certificate check of one request.
    // Throws std::runtime_error when the base URL does not parse.
    void prepareRequest(RestClient::Connection& connection);

private:
    enum class Method { Get, Post };
    // True when the answer had a body (now in `document`).
    bool request(Method method, const std::string& path, const std::string& body, nlohmann::json& document);

    int timeout = 10;
    std::string token;
    bool curlReady;  // holds one libcurl global initialisation
};
