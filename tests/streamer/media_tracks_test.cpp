// The viewers' tracks as the stream description asks for them, and the
// descriptions that are refused before anything is added.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "media_tracks.h"
#include "rtc/peerconnection.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/track.hpp"
#include "sdptransform.hpp"

namespace {

using nlohmann::json;

// Auto-negotiation is off so adding tracks makes no description on its own. Tests call
// `setLocalDescription()` themselves to read the offer.
std::shared_ptr<Client> newClient()
{
    rtc::Configuration config;
    config.disableAutoNegotiation = true;
    return std::make_shared<Client>(std::make_shared<rtc::PeerConnection>(config));
}

TEST(MediaTracks, VideoFollowsTheFirstRtpMapOfTheDescription)
{
    auto client = newClient();
    // The section lists payload 97 (VP8) before 96 (H264). The checks below expect 97 and VP8, so
    // the first rtpmap wins, not H264.
    const json section = sdptransform::parse("v=0\r\nm=video 5000 RTP/AVP 97 96\r\na=rtpmap:97 VP8/90000\r\n"
                                             "a=rtpmap:96 H264/90000\r\n")["media"][0];
    addVideoTrack(client, section, 42, "video-stream", "stream0", [] {});
    addAudioTrack(client, 111, 2, "audio-stream", "stream0", [] {});
    ASSERT_TRUE(client->video && client->audio);
    EXPECT_EQ((*client->video)->sender->rtpConfig->ssrc, 42u);
    EXPECT_EQ((*client->video)->sender->rtpConfig->clockRate, 90000u);
    EXPECT_EQ((*client->video)->sender->rtpConfig->payloadType, 97);
    EXPECT_EQ((*client->audio)->sender->rtpConfig->ssrc, 2u);
    // 48000 is not passed in, so `addAudioTrack` sets the Opus clock rate by itself.
    EXPECT_EQ((*client->audio)->sender->rtpConfig->clockRate, 48000u);
    EXPECT_EQ((*client->video)->track->mid(), "video-stream");

    client->peerConnection()->setLocalDescription();
    const auto offer = sdptransform::parse(std::string(*client->peerConnection()->localDescription()));
    const auto& video = offer["media"][0];
    // H264 from the second mapping is left out of the offer.
    ASSERT_EQ(video["rtp"].size(), 1u);  // only the first mapping is offered
    EXPECT_EQ(video["rtp"][0]["codec"], "VP8");
    // The streamer only sends media, so the video section is offered send-only.
    EXPECT_EQ(video["direction"], "sendonly");
    EXPECT_EQ(offer["media"][1]["rtp"][0]["codec"], "opus");
    EXPECT_EQ(offer["media"][1]["fmtp"][0]["config"],
              "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
}

TEST(MediaTracks, AMalformedVideoSectionThrowsBeforeAnythingIsAdded)
{
    // The cases cover a non-object, no `rtp` key, an empty `rtp` list, each of payload, codec and
    // rate missing, then each with the wrong JSON type.
    const char* sections[] = {
        R"("video")",
        R"({"type": "video"})",
        R"({"rtp": []})",
        R"({"rtp": [{"codec": "H264", "rate": 90000}]})",
        R"({"rtp": [{"payload": 96, "rate": 90000}]})",
        R"({"rtp": [{"payload": 96, "codec": "H264"}]})",
        R"({"rtp": [{"payload": "96", "codec": "H264", "rate": 90000}]})",
        R"({"rtp": [{"payload": 96, "codec": 264, "rate": 90000}]})",
        R"({"rtp": [{"payload": 96, "codec": "H264", "rate": "90000"}]})",
    };
    for (const char* text : sections) {
        SCOPED_TRACE(text);
        auto client = newClient();
        // A fresh client per case, and the failure must come as a `json::exception` raised before
        // any track is attached.
        EXPECT_THROW(addVideoTrack(client, json::parse(text), 42, "video-stream", "stream0", [] {}), json::exception);
        EXPECT_FALSE(client->video);
        // Making the offer after the throw shows nothing half-added: the peer connection carries
        // no video section.
        client->peerConnection()->setLocalDescription();
        EXPECT_EQ(std::string(*client->peerConnection()->localDescription()).find("m=video"), std::string::npos);
    }
}

}  // namespace
