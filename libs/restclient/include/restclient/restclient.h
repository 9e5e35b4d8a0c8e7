#pragma once
// REST requests over libcurl. init() and disable() wrap libcurl's global
// set-up and tear-down; they must not run while another thread has a request
// in flight.

#include <cstddef>
#include <map>
#include <string>

namespace RestClient {

using HeaderFields = std::map<std::string, std::string>;

// The largest answer body get() and post() accept (1 MiB).
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

struct Response {
    // The HTTP status, or libcurl's error number when no answer came
    // (28 for a time-out, 60 for a certificate that does not verify).
    int code = 0;
    std::string body;  // the answer's body; for a libcurl error, its text
    HeaderFields headers;
};

// 0 on success.
int init();
void disable();

}  // namespace RestClient

#include "restclient/connection.h"
