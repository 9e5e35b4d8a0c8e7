#include "raw_rc_channels.h"

#include <cstring>

#include "mavlink_pack.h"
#include "tarvex/logger.h"

namespace {
constexpr std::uint8_t kJoystickSystem = 255;
constexpr std::uint8_t kJoystickComponent = 190;
}  // namespace

bool RawRcOverrideBuilder::build(const unsigned char* data, int length, mavlink_message_t& msg)
{
    std::memset(&msg, 0, sizeof msg);
    mavlink_rc_channels_override_t payload{};
    if (length < RawRcChannels::kSize) {
        tarvex::Logger::log(tarvex::level::warn, "Unexpected raw channels size %i < %i", length, RawRcChannels::kSize);
        return false;
    }
    raw_channels_to_mavlink_rc_channels_override(reinterpret_cast<const char*>(data), payload, 1, 1);
    packMavlink2(msg, payload, {kJoystickSystem, kJoystickComponent, m_sequence++});
    return true;
}
