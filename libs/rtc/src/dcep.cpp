/*
 * Builds a data channel open message: a 12-byte header with big-endian fields, followed by the
 * label bytes and then the protocol bytes.
 */
#include "impl/dcep.hpp"

#include <cstring>

namespace rtc::impl {

binary dcepOpenMessage(const std::string& label, const std::string& protocol, const Reliability& r)
{
    std::uint8_t type = 0x00;
    std::uint32_t parameter = 0;
    // A retransmit limit wins over a packet lifetime when both are set. With neither, the type and
    // the parameter stay 0.
    if (r.maxRetransmits) {
        type = 0x01;
        parameter = *r.maxRetransmits;
    } else if (r.maxPacketLifeTime) {
        type = 0x02;
        parameter = static_cast<std::uint32_t>(r.maxPacketLifeTime->count());
    }
    // The unordered flag is the top bit, so an unordered channel limited to 3 retransmits gets
    // type 0x81 and parameter 3.
    if (r.unordered)
        type |= 0x80;
    // For example, label "chat" with an empty protocol gives 12 + 4 + 0 = 16 bytes.
    binary open(12 + label.size() + protocol.size());
    open[0] = std::byte{kDcepOpen};
    open[1] = std::byte{type};
    open[4] = static_cast<std::byte>(parameter >> 24);
    open[5] = static_cast<std::byte>(parameter >> 16);
    open[6] = static_cast<std::byte>(parameter >> 8);
    open[7] = static_cast<std::byte>(parameter);
    open[8] = static_cast<std::byte>(label.size() >> 8);
    open[9] = static_cast<std::byte>(label.size());
    open[10] = static_cast<std::byte>(protocol.size() >> 8);
    open[11] = static_cast<std::byte>(protocol.size());
    std::memcpy(open.data() + 12, label.data(), label.size());
    std::memcpy(open.data() + 12 + label.size(), protocol.data(), protocol.size());
    return open;
}

}  // namespace rtc::impl
