// The stream description the restreamer writes, read again for each viewer:
// a bad or video-less read never takes away what a good one gave.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sdp_session.h"

namespace {

// A description shaped like the restreamer's, with one H264 video section on port 5000 and a
// connection address of 127.0.0.1. The tests read both values back from the parsed form.
const std::string kRestreamerSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

class StreamDescription : public ::testing::Test {
protected:
    // Each test starts with no file at the path, so any load before a write sees a missing file.
    void SetUp() override { std::filesystem::remove(path); }
    // Binary mode keeps the CRLF line ends byte for byte, which the later comparison with text()
    // relies on.
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    const std::string path = "/tmp/stream-description.sdp";
};

TEST_F(StreamDescription, AMissingFileIsLoggedAndGivesNoVideo)
{
    testsupport::LogCapture log;
    SdpSession session(path);
    // When the file cannot be opened, load() returns false, hasVideo() stays false, and the error
    // line carries the path.
    EXPECT_FALSE(session.load());
    EXPECT_FALSE(session.hasVideo());
    EXPECT_TRUE(log.contains(tarvex::level::err, "createPeerConnection: Cannot open file '" + path + "'"));
}

TEST_F(StreamDescription, ThePreviousVideoSectionOutlivesARewriteWithoutVideo)
{
    // The session is made before the file exists, so only load() reads the file and construction
    // does not need it.
    SdpSession session(path);
    write(kRestreamerSdp);
    ASSERT_TRUE(session.load());
    ASSERT_TRUE(session.hasVideo());
    EXPECT_EQ((*session.videoSection())["port"], 5000);
    EXPECT_EQ((*session.description())["connection"]["ip"], "127.0.0.1");

    // After an audio-only rewrite, load() still succeeds and text() follows the new file. The
    // video section still holds port 5000 from the earlier read.
    write("v=0\r\nm=audio 5002 RTP/AVP 111\r\n");
    EXPECT_TRUE(session.load());
    EXPECT_EQ((*session.videoSection())["port"], 5000);
    EXPECT_EQ(session.text(), "v=0\r\nm=audio 5002 RTP/AVP 111\r\n");

    // Once the file is gone, load() fails, but the first read's video section stays intact down to
    // its rtpmap codec.
    std::filesystem::remove(path);
    EXPECT_FALSE(session.load());
    EXPECT_EQ((*session.videoSection())["rtp"][0]["codec"], "H264");
}

TEST_F(StreamDescription, TheFirstVideoSectionIsTaken)
{
    SdpSession session(path);
    // The file has an audio section first, then two video sections. The first video section (port
    // 5000) is kept and the later one on port 6000 is ignored.
    write("v=0\r\nm=audio 5002 RTP/AVP 111\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
          "m=video 6000 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n");
    ASSERT_TRUE(session.load());
    EXPECT_EQ((*session.videoSection())["port"], 5000);
}

TEST_F(StreamDescription, OnlyALowerCaseVideoTypeCounts)
{
    SdpSession session(path);
    // Mixed-case media types are not counted as video: the load still succeeds, but no video
    // section is found.
    write("v=0\r\nm=VIDEO 5000 RTP/AVP 96\r\nm=Video 5001 RTP/AVP 96\r\n");
    ASSERT_TRUE(session.load());
    EXPECT_FALSE(session.hasVideo());
}

}  // namespace
