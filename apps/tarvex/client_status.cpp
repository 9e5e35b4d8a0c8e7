#include "client_status.h"

// Log name of each status; a byte outside the enum falls through to "UNKNOWN".
const char* statusLogName(ClientStatus status)
{
    switch (status) {
    case ClientStatus::INIT: return "INIT";
    case ClientStatus::BIND: return "BIND";
    case ClientStatus::AUTH: return "AUTH";
    case ClientStatus::CONNECTED: return "CONNECTED";
    case ClientStatus::RESET: return "RESET";
    }
    return "UNKNOWN";
}

// Status-screen text of each status; a byte outside the enum gives "Error...".
const char* statusDisplayText(ClientStatus status)
{
    switch (status) {
    case ClientStatus::INIT: return "Init";
    case ClientStatus::BIND: return "Binding...";
    case ClientStatus::AUTH: return "Authorization...";
    case ClientStatus::CONNECTED: return "Connected";
    case ClientStatus::RESET: return "On Reset";
    }
    return "Error...";
}
