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

// Empty on success; otherwise why the file could not be fetched (the file
// may then hold part of the answer).
std::string downloadPackageFile(const std::string& url, const std::string& file, DownloadPace pace = {});
