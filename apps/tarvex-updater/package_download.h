#pragma once
// Fetches an update package from the address the server named: http or
// https only, the certificate checked as for the server's requests, no
// credentials sent, redirects kept on https when the address is https.

#include <string>

// Empty on success; otherwise why the file could not be fetched (the file
// may then hold part of the answer).
std::string downloadPackageFile(const std::string& url, const std::string& file);
