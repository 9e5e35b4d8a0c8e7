#pragma once
// The data channel establishment protocol (RFC 8832) and the payload ids of
// data channel messages (RFC 8831).

#include <cstdint>
#include <string>

#include "rtc/common.hpp"
#include "rtc/datachannel.hpp"

namespace rtc::impl {

constexpr std::uint32_t kPpidControl = 50;
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;
constexpr std::uint8_t kDcepAck = 0x02;
constexpr std::uint8_t kDcepOpen = 0x03;

// The DATA_CHANNEL_OPEN message of a channel.
binary dcepOpenMessage(const std::string& label, const std::string& protocol, const Reliability& reliability);

}  // namespace rtc::impl
