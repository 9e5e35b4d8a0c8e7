// The SDP parser against the npm package sdp-transform, the reference its
// users know, on SDP texts written by ffmpeg, browsers and aiortc.
#include "sdptransform.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "peer_process.h"

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(TARVEX_TEST_SOURCE_DIR) / "rtc/fixtures/sdp";
const std::filesystem::path kPeers = std::filesystem::path(TARVEX_TEST_SOURCE_DIR) / "peers";

std::string referenceJson(const std::filesystem::path& sdpFile)
{
    using namespace std::chrono_literals;
    testsupport::PeerProcess node({"node", (kPeers / "sdp_to_json.js").string(), sdpFile.string()});
    return node.readLine(30s).value_or("");
}

TEST(SdpTransform, GivesTheSameJsonAsTheNpmPackage)
{
    ASSERT_TRUE(std::filesystem::exists(kPeers / "node_modules/sdp-transform"))
        << "the reference parser is missing: npm ci --prefix tests/peers";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
        if (entry.path().extension() != ".sdp")
            continue;
        ++files;
        const auto reference = referenceJson(entry.path());
        ASSERT_FALSE(reference.empty()) << entry.path();
        const auto ours = sdptransform::parse(testsupport::readFile(entry.path()));
        const auto theirs = nlohmann::json::parse(reference);
        EXPECT_EQ(ours, theirs) << entry.path() << "\nto make ours theirs: " << nlohmann::json::diff(ours, theirs).dump();
    }
    EXPECT_GT(files, 0);
}

// What the streamer reads from the restreamer's description, with the JSON
// types it reads them as.
TEST(SdpTransform, GivesTheStreamerItsPortCodecAndAddress)
{
    const auto sdp = sdptransform::parse(testsupport::readFile(kFixtures / "ffmpeg_h264.sdp"));
    EXPECT_EQ(sdp.at("connection").at("ip").get<std::string>(), "127.0.0.1");
    const auto& video = sdp.at("media").at(0);
    EXPECT_EQ(video.at("type").get<std::string>(), "video");
    EXPECT_EQ(video.at("port").get<int>(), 5000);
    EXPECT_EQ(video.at("rtp").at(0).at("payload").get<int>(), 96);
    EXPECT_EQ(video.at("rtp").at(0).at("codec").get<std::string>(), "H264");
    EXPECT_EQ(video.at("rtp").at(0).at("rate").get<unsigned>(), 90000u);
}

TEST(SdpTransform, TakesAnyTextWithoutThrowing)
{
    const char* texts[] = {"", "\n\n\r", "garbage", "m=", "a=", "v=x\nm=video\na=rtpmap:\na=candidate:",
                           "m=video 1 RTP/AVP 96\r\nm=audio 2 RTP/AVP 0\r\na=rtpmap:96 H264/90000/"};
    for (const char* text : texts) {
        nlohmann::json sdp;
        EXPECT_NO_THROW(sdp = sdptransform::parse(text)) << text;
        EXPECT_TRUE(sdp.at("media").is_array()) << text;
    }
}

}  // namespace
