#include "tarvex/external_module_settings.h"

#include "settings/json_fields.h"

using nlohmann::json;
using namespace tarvex::settings;

ExternalModuleSettings ExternalModuleSettings::fromJson(const json& j)
{
    ExternalModuleSettings s;
    // Every member is read as a 32-bit integer and narrowed; a negative
    // timeout sign-extends (-1 is the longest wait there is).
    s.selected_sim = static_cast<std::uint8_t>(readInt32(j, "selected_sim", 0));
    s.timeout = static_cast<std::uint64_t>(static_cast<std::int64_t>(readInt32(j, "timeout", 0)));
    s.rc_channel_override = static_cast<std::uint8_t>(readInt32(j, "rc_channel_override", 0));
    s.rc_channel_threshold = static_cast<std::uint16_t>(readInt32(j, "rc_channel_threshold", 1500));
    return s;
}

json ExternalModuleSettings::asJson() const
{
    json j = json::object();
    j["selected_sim"] = selected_sim;
    j["timeout"] = timeout;
    j["rc_channel_override"] = rc_channel_override;
    j["rc_channel_threshold"] = rc_channel_threshold;
    return j;
}
