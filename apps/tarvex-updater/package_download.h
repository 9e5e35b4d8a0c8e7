#pragma once
// Fetches an update package from the address the server named: http or
// https only, the certificate checked as for the server's requests, no
// credentials sent, redirects kept on https when the address is https.

#include <string>

// A transfer slower than this over the whole window fails like a stall: a
// package trickling in could otherwise hold the update for ever.
struct DownloadPace {
    int minBytesPerSecond = 1024;
    int windowSeconds = 60;
};

struct DownloadResult {
    std::string error;  // empty on success; otherwise why the file could not be fetched
    // The answer was larger than the room left beside the file
    // (writableBytes), announced so or found so as it came.
    bool overBound = false;
};

// The file is replaced; after a failure it may hold part of the answer.
DownloadResult downloadPackageFile(const std::string& url, const std::string& file, DownloadPace pace = {});
