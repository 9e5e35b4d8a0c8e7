// The program's sample handler against viewers whose sends fail: each
// failure is logged for its own viewer and the handler goes on with the next
// one. The viewers' tracks are real ones that never opened (no network peer),
// which is how a send fails for a viewer whose connection is not up yet or
// has just gone.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "client_registry.h"
#include "log_capture.h"
#include "media_tracks.h"
#include "rtc/peerconnection.hpp"
#include "sdptransform.hpp"
#include "stream_manager.h"
#include "streamer_globals.h"

namespace {

using Type = Stream::StreamSourceType;

// A viewer counted Ready whose video and audio tracks never opened.
std::shared_ptr<Client> readyViewerWithClosedTracks()
{
    rtc::Configuration config;
    config.disableAutoNegotiation = true;
    auto client = std::make_shared<Client>(std::make_shared<rtc::PeerConnection>(config));
    const auto section =
        sdptransform::parse("v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n")["media"][0];
    addVideoTrack(client, section, 42, "video-stream", "stream0", [] {});
    addAudioTrack(client, 111, 2, "audio-stream", "stream0", [] {});
    client->setState(Client::State::Ready);
    return client;
}

TEST(StreamSample, AFailedSendIsLoggedForItsViewerAndTheNextViewerStillGetsTheSample)
{
    clientRegistry.insert("viewer-1", readyViewerWithClosedTracks());
    clientRegistry.insert("viewer-2", readyViewerWithClosedTracks());
    testsupport::LogCapture log;
    rtc::binary sample(100, std::byte{0x5a});

    for (const auto& [type, kind] : {std::pair{Type::Video, "video"}, std::pair{Type::Audio, "audio"}}) {
        SCOPED_TRACE(kind);
        log.clear();
        onStreamSample(type, 40000, sample);
        // Both viewers had their turn, whichever came first.
        for (const char* id : {"viewer-1", "viewer-2"})
            EXPECT_TRUE(log.contains(tarvex::level::err, std::string("Failed to send ") + kind +
                                                             " sample to client " + id + ": track not open"))
                << id << "\n" << ::testing::PrintToString(log.texts());
    }

    clientRegistry.remove("viewer-1");
    clientRegistry.remove("viewer-2");
}

}  // namespace
