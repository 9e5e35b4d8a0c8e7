// The SDP parser against the npm package sdp-transform, the reference its
// users know, on SDP texts written by ffmpeg, browsers and aiortc.
#include "sdptransform.hpp"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "peer_process.h"

namespace {

// Fixtures are found through TARVEX_TEST_SOURCE_DIR, so the test does not depend on the directory
// it runs from.
const std::filesystem::path kFixtures = std::filesystem::path(TARVEX_TEST_SOURCE_DIR) / "rtc/fixtures/sdp";
const std::filesystem::path kPeers = std::filesystem::path(TARVEX_TEST_SOURCE_DIR) / "peers";

// Runs the node script on one fixture and takes the first line it prints within 30 s as the
// reference JSON. If no line comes, it returns an empty string, and the caller rejects that before
// parsing.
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
    // Counts the .sdp fixtures so that an empty or misnamed fixture directory fails at the end
    // instead of passing with nothing compared.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
        if (entry.path().extension() != ".sdp")
            continue;
        ++files;
        const auto reference = referenceJson(entry.path());
        ASSERT_FALSE(reference.empty()) << entry.path();
        const auto ours = sdptransform::parse(testsupport::readFile(entry.path()));
        const auto theirs = nlohmann::json::parse(reference);
        // The diff is a JSON patch that turns our output into the reference one, so a failure
        // shows only the fields that differ.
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
    // The inputs include empty text, bare keys, missing values and a trailing slash in rtpmap.
    // Each must still yield a "media" array, even one with no m= line.
    const char* texts[] = {"", "\n\n\r", "garbage", "m=", "a=", "v=x\nm=video\na=rtpmap:\na=candidate:",
                           "m=video 1 RTP/AVP 96\r\nm=audio 2 RTP/AVP 0\r\na=rtpmap:96 H264/90000/"};
    for (const char* text : texts) {
        nlohmann::json sdp;
        EXPECT_NO_THROW(sdp = sdptransform::parse(text)) << text;
        EXPECT_TRUE(sdp.at("media").is_array()) << text;
    }
}

// Runs `work` on a thread with a stack of `bytes`, as small as a worker's.
void onSmallStack(std::size_t bytes, void (*work)(void*), void* argument)
{
    // The thread entry must be a captureless lambda to convert to a pthread function pointer, so
    // the work and its argument travel in this struct on the caller's stack.
    struct Call {
        void (*work)(void*);
        void* argument;
    } call{work, argument};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* p) -> void* {
                      auto* c = static_cast<Call*>(p);
                      c->work(c->argument);
                      return nullptr;
                  },
                  &call),
              0);
    pthread_attr_destroy(&attributes);
    // Joining before returning keeps `call`, and whatever `argument` points to, alive for the
    // thread's whole run.
    pthread_join(thread, nullptr);
}

// A signalling message may hold 256 KiB: one long line of any attribute
// must parse in a small, fixed stack, whatever the line's length.
TEST(SdpTransform, ParsesLinesOfAQuarterMegabyteOnASmallStack)
{
    // 64 bytes short of 256 KiB, so each test line, prefix included, stays near the message limit.
    // That is 262080 characters, the value the fmtp, invalid and ssrc cases expect as their
    // longest string.
    const std::string longText(256 * 1024 - 64, 'x');
    const std::string longDigits(256 * 1024 - 64, '7');
    struct Case {
        std::string line;
        const char* field;  // in the media section, first entry when a list
        // Zero means only the field's presence is checked, not the length of any string in it.
        std::size_t valueSize;
    };
    std::vector<Case> cases = {
        {"a=fmtp:96 " + longText, "fmtp", longText.size()},
        {"a=" + longText, "invalid", longText.size()},
        {"a=candidate:1 1 udp 2 10.0.0.1 9 typ host generation " + longDigits, "candidates", 0},
        {"a=ssrc:1 cname:" + longText, "ssrcs", longText.size()},
        {"a=rtpmap:96 " + std::string(256 * 1024 - 64, 'a') + "/90000", "rtp", 0},
        {"a=ptime:" + std::string(128 * 1024, '1') + std::string(128 * 1024 - 64, '.'), "ptime", 0},
        {"a=mid:" + std::string(256 * 1024 - 64, ' '), "mid", 0},
    };
    struct Work {
        std::vector<Case>* cases;
        std::vector<nlohmann::json> results;
    } work{&cases, {}};
    // The 128 KiB stack is half the line's length, so a parser that kept a copy of the line on the
    // stack could not fit in it.
    onSmallStack(
        128 * 1024,
        [](void* p) {
            auto* w = static_cast<Work*>(p);
            for (const auto& c : *w->cases)
                w->results.push_back(sdptransform::parse("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + c.line + "\r\n"));
        },
        &work);
    // If the thread could not be created, no results exist, and this stops the test before
    // indexing them.
    ASSERT_EQ(work.results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& media = work.results[i]["media"][0];
        ASSERT_TRUE(media.contains(cases[i].field)) << i << " " << media.dump().substr(0, 200);
        if (cases[i].valueSize == 0)
            continue;
        // For a list, the first entry is checked. The longest string among its fields must be the
        // whole long value, so nothing was truncated or split.
        const auto& value = media[cases[i].field].is_array() ? media[cases[i].field][0] : media[cases[i].field];
        std::size_t longest = 0;
        for (const auto& [key, v] : value.items())
            if (v.is_string())
                longest = std::max(longest, v.get<std::string>().size());
        EXPECT_EQ(longest, cases[i].valueSize) << i;
    }
}

}  // namespace
