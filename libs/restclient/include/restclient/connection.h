#pragma once
// One connection to a base URL; every request appends its path to it.
// Only http and https are spoken. Redirects from an https base URL are
// followed only to https addresses, so a login is never resent in clear.

#include <cstdint>
#include <string>

#include "restclient/restclient.h"

namespace RestClient {

class Connection final {
public:
    explicit Connection(const std::string& baseUrl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Replaces the header set; a name given here replaces libcurl's own
    // header of that name.
    void SetHeaders(HeaderFields headers);
    HeaderFields GetHeaders() const;
    // Seconds for the whole request; 0 for no limit. For download(), the
    // time allowed to connect and the longest stall, not the whole transfer.
    void SetTimeout(int seconds);
    // `maxRedirects` -1 follows any number.
    void FollowRedirects(bool follow, int maxRedirects = -1);
    void SetVerifyPeer(bool verify);
    // For download(): a transfer slower than `bytesPerSecond` for `seconds`
    // fails like a stall (libcurl error 28). By default a transfer fails only
    // when it stalls for the time-out.
    void SetLowSpeedLimit(int bytesPerSecond, int seconds);
    // For download(): the most bytes the file may receive; 0 for no limit.
    // A larger announced length fails before the body, a body that grows
    // past it (an unannounced or endless one) fails once it does; either
    // way with libcurl's error 63 and "answer larger than N bytes".
    void SetMaxDownloadBytes(std::uint64_t bytes);

    Response get(const std::string& path);
    Response post(const std::string& path, const std::string& data);
    // get() and post() keep the answer in memory: one larger than
    // kMaxAnswerBytes fails with libcurl's error 63 and the text "answer
    // larger than 1048576 bytes". Only download() has no such limit.
    // GET streamed into `file` (created or truncated). The file is written
    // only while the answer is a 2xx status; on any failure it may hold part
    // of the body and the caller discards it. The body of the Response is
    // empty on success, the error text otherwise.
    Response download(const std::string& path, const std::string& file);

private:
    struct Request;
    Response perform(Request& request, const std::string& path);
    // The body kept in memory, the time-out on the whole request.
    Response performCollecting(Request& request, const std::string& path);

    std::string m_baseUrl;
    HeaderFields m_headers;
    int m_timeout = 0;
    bool m_followRedirects = false;
    int m_maxRedirects = -1;
    bool m_verifyPeer = true;
    int m_lowSpeedBytes = 1;
    int m_lowSpeedSeconds = 0;  // 0: the time-out
    std::uint64_t m_maxDownloadBytes = 0;
};

}  // namespace RestClient
