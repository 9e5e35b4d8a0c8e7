/*
 * Builds the send-only audio and video tracks on a viewer's peer connection. Each gets a
 * description stamped with its SSRC, then a packetization config and a handler chain finished by
 * finishChain. The track and its sender reporter are stored on the client as ClientTrackData.
 * Video starts its chain from a bare MediaHandler, audio from an Opus packetizer that shares the
 * config.
 */
#include "media_tracks.h"

#include <nlohmann/json.hpp>

#include "client.h"
#include "rtc/audiortppacketizer.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "streamer_globals.h"

// The fmtp line offered for Opus in each audio description.
const std::string opusFmtp = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";

namespace {

// Appends the reporter and the retransmission responder after the first handler, installs the
// chain on the track and returns the reporter so that the caller can keep it.
std::shared_ptr<rtc::RtcpSrReporter> finishChain(const std::shared_ptr<rtc::Track>& track,
                                                 const std::shared_ptr<rtc::MediaHandler>& first,
                                                 const std::shared_ptr<rtc::RtpPacketizationConfig>& config,
                                                 std::function<void()> onOpen)
{
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    first->addToChain(reporter);
    first->addToChain(std::make_shared<rtc::RtcpNackResponder>(rtc::RtcpNackResponder::DefaultMaxSize));
    track->setMediaHandler(first);
    track->onOpen(std::move(onOpen));
    return reporter;
}

}  // namespace

void addVideoTrack(const std::shared_ptr<Client>& client, const nlohmann::json& videoSection, int ssrc,
                   const std::string& trackId, const std::string& streamId, std::function<void()> onOpen)
{
    rtc::Description::Video media(trackId, rtc::Description::Direction::SendOnly);
    // Strict reads: every malformed section throws here, before the client
    // or its peer connection is touched.
    const nlohmann::json& rtp = videoSection.at("rtp").at(0);
    const int payloadType = rtp.at("payload").get<int>();
    const std::string codec = rtp.at("codec").get<std::string>();
    const unsigned clockRate = rtp.at("rate").get<unsigned>();

    // No format parameters are given for the video codec.
    media.addVideoCodec(payloadType, codec, std::nullopt);
    // The int SSRC is cast to 32 bits unsigned, so -1 becomes 4294967295.
    media.addSSRC(static_cast<std::uint32_t>(ssrc), trackId, streamId, trackId);
    auto track = client->peerConnection()->addTrack(media);

    auto config = std::make_shared<rtc::RtpPacketizationConfig>(
        static_cast<std::uint32_t>(ssrc), trackId, static_cast<std::uint8_t>(payloadType), clockRate, 0);
    // A plain MediaHandler heads the chain, so packets pass on to the reporter without a
    // packetizer.
    auto reporter = finishChain(track, std::make_shared<rtc::MediaHandler>(), config, std::move(onOpen));
    client->video = std::make_shared<ClientTrackData>(track, reporter);
}

void addAudioTrack(const std::shared_ptr<Client>& client, int payloadType, int ssrc, const std::string& trackId,
                   const std::string& streamId, std::function<void()> onOpen)
{
    rtc::Description::Audio media(trackId, rtc::Description::Direction::SendOnly);
    media.addOpusCodec(payloadType, opusFmtp);
    media.addSSRC(static_cast<std::uint32_t>(ssrc), trackId, streamId, trackId);
    auto track = client->peerConnection()->addTrack(media);

    auto config = std::make_shared<rtc::RtpPacketizationConfig>(static_cast<std::uint32_t>(ssrc), trackId,
                                                                 static_cast<std::uint8_t>(payloadType),
                                                                 rtc::OpusRtpPacketizer::DefaultClockRate, 0);
    // The packetizer and the reporter share one config, so both see the same SSRC and payload
    // type.
    auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
    auto reporter = finishChain(track, packetizer, config, std::move(onOpen));
    client->audio = std::make_shared<ClientTrackData>(track, reporter);
}
