#pragma once
// The server URL as anyone who reads the client's status texts may see it.

#include <string>

// The URL without the login and password of its authority part
// ("https://user:secret@host/path" -> "https://host/path"); an "@" in the
// path, query or fragment is left alone.
std::string urlWithoutCredentials(const std::string& url);
