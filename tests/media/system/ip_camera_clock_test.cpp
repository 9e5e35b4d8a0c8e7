// sandbox: --net
// The IP camera peer's picture is live to the eye: an independent ffmpeg
// reads frames from its RTSP stream, and each decoded frame differs from the
// one before (the clock burnt into the picture runs), while the colour bars
// stay where the viewers and the restreamer tests look for them.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "background_command.h"
#include "child_process.h"

using testsupport::Background;
using testsupport::readFile;
using testsupport::runOrThrow;
using testsupport::waitForFileWith;

namespace {

const std::string kCamera = std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/camera/rtsp_server.py";

// The hash column of ffmpeg's framemd5 output, one per decoded frame.
std::vector<std::string> frameHashes(const std::string& text)
{
    std::vector<std::string> hashes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        hashes.push_back(line.substr(line.rfind(' ') + 1));
    }
    return hashes;
}

}  // namespace

TEST(IpCameraClock, SuccessiveDecodedFramesDiffer)
{
    Background camera("/usr/bin/python3 " + kCamera + " --size 320x240 --rate 15", "/tmp/camera.out");
    ASSERT_TRUE(waitForFileWith("/tmp/camera.out", "ready")) << readFile("/tmp/camera.out");

    runOrThrow("timeout 30 ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live "
               "-frames:v 8 -f framemd5 /tmp/frames.md5",
               testsupport::CommandOutput::Shown);
    const auto hashes = frameHashes(readFile("/tmp/frames.md5"));
    ASSERT_EQ(hashes.size(), 8u) << readFile("/tmp/frames.md5");
    for (std::size_t i = 1; i < hashes.size(); ++i)
        EXPECT_NE(hashes[i], hashes[i - 1]) << "frames " << i - 1 << " and " << i << " are the same picture";
    EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()).size(), hashes.size());
}
