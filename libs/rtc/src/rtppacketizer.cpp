/*
 * Turns each outgoing payload into an RTP packet by prepending a fixed header filled from the
 * shared config, then swaps the new packets into the caller's batch.
 */
#include "rtc/audiortppacketizer.hpp"
#include "rtc/rtp.hpp"

#include <cstring>

namespace rtc {

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&)
{
    message_vector packets;
    packets.reserve(messages.size());
    for (const auto& payload : messages) {
        // Only sizeof(RtpHeader) is reserved for the header, so no CSRCs or extensions are
        // written.
        binary packet(sizeof(RtpHeader) + payload.size());
        auto* header = reinterpret_cast<RtpHeader*>(packet.data());
        header->prepareHeader();
        header->setPayloadType(rtpConfig->payloadType);
        // The sequence number is post-incremented and wraps at 65535. Every packet in a batch gets
        // the config's current timestamp, which this method never advances.
        header->setSeqNumber(rtpConfig->sequenceNumber++);
        header->setTimestamp(rtpConfig->timestamp);
        header->setSsrc(rtpConfig->ssrc);
        if (!payload.empty())
            std::memcpy(packet.data() + sizeof(RtpHeader), payload.data(), payload.size());
        packets.push_back(std::move(packet));
    }
    messages.swap(packets);
}

}  // namespace rtc
