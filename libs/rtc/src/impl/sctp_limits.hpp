#pragma once
// Sizes of data channel messages.

#include <cstddef>
#include <cstdint>

namespace rtc::impl {

// What our offers advertise (a=max-message-size) and reassemble at most.
constexpr std::size_t kLocalMaxMessageSize = 262144;
// SCTP socket buffers: a whole message of the largest size fits in either.
constexpr int kSctpBufferSize = 1024 * 1024;
// Streams each way of an association: data channel ids below this. Every
// stream costs usrsctp state for the association's whole life.
constexpr std::uint16_t kSctpStreams = 256;
// What a peer that advertises nothing takes (RFC 8841).
constexpr std::size_t kDefaultRemoteMaxMessageSize = 65536;

}  // namespace rtc::impl
