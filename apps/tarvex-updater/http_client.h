#pragma once
// The device's side of the update server's REST interface. Every operation
// replaces `document` with the parsed answer body (an empty body leaves it
// as it was) and reports failure by throwing.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

class HttpClientI {
public:
    explicit HttpClientI(std::string baseUrl) : baseUrl(std::move(baseUrl)) {}
    virtual ~HttpClientI() = default;
    HttpClientI(const HttpClientI&) = delete;
    HttpClientI& operator=(const HttpClientI&) = delete;

    virtual void login(const std::string& /*name*/, const std::string& /*pass*/, nlohmann::json& /*document*/) {}
    virtual void fetchLogin(nlohmann::json& /*document*/) {}
    virtual void checkVersion(uint64_t /*version*/, nlohmann::json& /*document*/) {}
    virtual void fetchConfig(nlohmann::json& /*document*/) {}
    virtual void sendStatus(const std::string& /*msg*/, uint64_t /*code*/, nlohmann::json& /*document*/) {}

protected:
    std::string baseUrl;  // e.g. "https://server/api/bv"
};
