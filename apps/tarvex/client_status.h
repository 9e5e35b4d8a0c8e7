#pragma once
// The client's login status with the server. Its value is also published as
// the state of state source 4 in the "external_module" record.

#include <cstdint>

enum class ClientStatus : std::uint8_t { INIT = 0, BIND = 1, AUTH = 2, CONNECTED = 3, RESET = 4 };

// "INIT", "BIND", ... as logged by setStatus; "UNKNOWN" for any other value.
const char* statusLogName(ClientStatus status);
// "Init", "Binding...", ... as shown on the status screen; "Error..." for any other value.
const char* statusDisplayText(ClientStatus status);
