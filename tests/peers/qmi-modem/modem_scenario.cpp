/*
 * Reads a JSON scenario file into a ModemScenario and turns QMI service and message numbers into
 * the names that the scenario's "<SERVICE>.<Message>" keys use. load starts from the struct's
 * defaults and overwrites only the keys the file contains, so any absent key keeps its default.
 * Malformed JSON, a value of the wrong type or an odd-length hex string throws out of load.
 * serviceName and messageName fall back to the number when no name is known, so a key can also
 * read like "NAS.0x0020".
 */
#include "modem_scenario.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace {

// One known request: the service number, the message id within that service, and the name used in
// scenario keys.
struct Message {
    uint8_t service;
    uint16_t id;
    const char* name;
};

// Message ids repeat across services (0x0021 appears under service 0 and service 1), so a lookup
// must match both fields.
const Message kMessages[] = {
    {0, 0x0021, "GetVersionInfo"},
    {0, 0x0022, "AllocateCid"},
    {0, 0x0023, "ReleaseCid"},
    {0, 0x0027, "Sync"},
    {1, 0x0021, "StopNetwork"},
    {1, 0x0022, "GetPacketServiceStatus"},
    {1, 0x002D, "GetCurrentSettings"},
    {1, 0x0034, "GetAutoconnectSettings"},
    {1, 0x0051, "SetAutoconnectSettings"},
    {2, 0x0025, "GetIds"},
    {3, 0x0020, "GetSignalStrength"},
    {3, 0x0024, "GetServingSystem"},
    {3, 0x0025, "GetHomeNetwork"},
    {3, 0x002B, "GetTechnologyPreference"},
    {3, 0x0031, "GetRfBandInformation"},
    {3, 0x0033, "SetSystemSelectionPreference"},
    {3, 0x0034, "GetSystemSelectionPreference"},
    {3, 0x0039, "GetOperatorName"},
    {3, 0x0043, "GetCellLocationInfo"},
    {3, 0x004D, "GetSystemInfo"},
    {3, 0x004F, "GetSignalInfo"},
    {11, 0x002F, "GetCardStatus"},
    {11, 0x0030, "PowerOffSim"},
    {11, 0x0031, "PowerOnSim"},
};

// Turns hex text into bytes, two digits per byte: "0102" gives {0x01, 0x02}, and an empty string
// gives no bytes; a pair that std::stoul cannot parse throws std::invalid_argument.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    if (hex.size() % 2)
        throw std::runtime_error("odd hex length: " + hex);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

// A service with no name here comes back as its decimal number, for example 5 gives "5".
std::string serviceName(uint8_t service)
{
    switch (service) {
    case 0: return "CTL";
    case 1: return "WDS";
    case 2: return "DMS";
    case 3: return "NAS";
    case 11: return "UIM";
    default: return std::to_string(service);
    }
}

std::string messageName(uint8_t service, uint16_t id)
{
    for (const Message& m : kMessages)
        if (m.service == service && m.id == id)
            return m.name;
    // "0x%04x" of a 16-bit id is at most six characters plus the terminator, so eight bytes are
    // enough; id 0x20 gives "0x0020".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", id);
    return text;
}

ModemScenario ModemScenario::load(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read scenario " + path);
    // Parsing throws on malformed JSON, and each get<> below throws on a value of the wrong type,
    // so a bad file never yields a partial scenario.
    const nlohmann::json j = nlohmann::json::parse(in);
    ModemScenario s;
    if (j.contains("imei"))
        s.imei = j["imei"].is_null() ? std::nullopt : std::optional<std::string>(j["imei"].get<std::string>());
    // Returns a copy of the object under `key`, or an empty object so that the loops over it run
    // zero times.
    const auto section = [&j](const char* key) { return j.contains(key) ? j[key] : nlohmann::json::object(); };
    for (const auto& v : j.value("refuse", nlohmann::json::array()))
        s.refuse.insert(v.get<std::string>());
    for (const auto& v : j.value("silent", nlohmann::json::array()))
        s.silent.insert(v.get<std::string>());
    const nlohmann::json errors = section("errors");
    for (const auto& [k, v] : errors.items())
        s.errors[k] = v.get<uint16_t>();
    const nlohmann::json delay = section("delay_ms");
    for (const auto& [k, v] : delay.items())
        s.delayMs[k] = v.get<int>();
    const nlohmann::json replies = section("replies");
    for (const auto& [k, v] : replies.items()) {
        std::vector<Tlv> tlvs;
        for (const auto& t : v)
            tlvs.push_back({t.at("type").get<uint8_t>(), fromHex(t.value("hex", std::string()))});
        s.replies[k] = tlvs;
    }
    // The current field is the fallback, so an absent key keeps the default value.
    s.registration = j.value("registration", s.registration);
    if (j.contains("radio_interfaces"))
        s.radioInterfaces = j["radio_interfaces"].get<std::vector<uint8_t>>();
    s.connection = j.value("connection", s.connection);
    // Only the fields present inside "autoconnect" change; the others keep their defaults.
    if (j.contains("autoconnect")) {
        s.autoconnectStatus = j["autoconnect"].value("status", s.autoconnectStatus);
        s.autoconnectRoaming = j["autoconnect"].value("roaming", s.autoconnectRoaming);
    }
    // Null and absent both leave the delay unset.
    if (j.contains("connectAfterAutoconnect") && !j["connectAfterAutoconnect"].is_null())
        s.connectAfterAutoconnectSeconds = j["connectAfterAutoconnect"].get<double>();
    if (j.contains("sims")) {
        // A "sims" list replaces the default single card, and an empty list leaves no cards at
        // all; each card's state defaults to 1 and its upin to 0.
        s.sims.clear();
        for (const auto& c : j["sims"])
            s.sims.emplace_back(c.value("state", 1), c.value("upin", 0));
    }
    if (j.contains("signal")) {
        s.signalStrength = j["signal"].value("strength", s.signalStrength);
        s.signalRadio = j["signal"].value("radio", s.signalRadio);
    }
    return s;
}
