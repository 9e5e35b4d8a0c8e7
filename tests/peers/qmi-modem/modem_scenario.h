#pragma once
// What the simulated modem answers, read from a JSON scenario file.
//
// {
//   "imei": "490154203237518",       // DMS Get IDs; null: a reply without IMEI
//   "refuse": ["UIM"],                // services whose client allocation fails
//   "silent": ["NAS.GetSignalInfo"],  // requests never answered ("*": all but CTL;
//                                     // "CTL": the control service itself)
//   "errors": {"WDS.SetAutoconnectSettings": 14},  // QMI error code in the result
//   "delay_ms": {"NAS.GetServingSystem": 6000},    // answered late
//   "replies": {"NAS.GetCellLocationInfo": [{"type": 16, "hex": "0102"}]},
//   "registration": 1, "radio_interfaces": [8],   // NAS Get Serving System
//   "connection": 2,                               // WDS packet service status
//   "autoconnect": {"status": 1, "roaming": 0},    // as the modem starts
//   "connectAfterAutoconnect": 2,  // seconds from enabling autoconnect to
//                                  // connected (absent: never connects so)
//   "sims": [{"state": 1, "upin": 0}],            // UIM Get Card Status
//   "signal": {"strength": -71, "radio": 8}        // NAS Get Signal Strength
// }
// Requests are named "<SERVICE>.<Message>" (see kMessages) or
// "<SERVICE>.0x<id>". "replies" gives the TLVs after the result TLV and
// takes precedence over the convenience keys. WDS SetAutoconnectSettings
// changes the autoconnect status later replies give (autoconnect_state.h);
// a reload keeps that state unless it changes "autoconnect"'s status or
// "connectAfterAutoconnect", which start it afresh.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct Tlv {
    uint8_t type;
    std::vector<uint8_t> value;
};

struct ModemScenario {
    std::optional<std::string> imei = std::string("490154203237518");
    std::set<std::string> refuse;
    std::set<std::string> silent;
    std::map<std::string, uint16_t> errors;
    std::map<std::string, int> delayMs;
    std::map<std::string, std::vector<Tlv>> replies;
    int registration = 1;
    std::vector<uint8_t> radioInterfaces{8};
    int connection = 2;
    int autoconnectStatus = 1;
    int autoconnectRoaming = 0;
    std::optional<double> connectAfterAutoconnectSeconds;
    std::vector<std::pair<uint8_t, uint8_t>> sims{{1, 0}};
    int signalStrength = -71;
    int signalRadio = 8;

    static ModemScenario load(const std::string& path);
};

// "NAS", "WDS", ... for a QMI service number.
std::string serviceName(uint8_t service);
// "GetSignalStrength" or "0x0020".
std::string messageName(uint8_t service, uint16_t id);
