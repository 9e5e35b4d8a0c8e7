#include "stream_receiver.h"

#include <unistd.h>

#include <cstdlib>

#include "child_process.h"

namespace mediatest {

Rgb DecodedFrames::at(int x, int y) const
{
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

DecodedFrames receiveFrames(const std::string& sdp_path, int width, int height, int frames)
{
    DecodedFrames result;
    result.width = width;
    result.height = height;
    const std::string out = "/tmp/received.rgb";
    ::unlink(out.c_str());
    const std::string command = "timeout 30 /usr/bin/ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp "
                                "-i " + sdp_path + " -frames:v " + std::to_string(frames) +
                                " -f rawvideo -pix_fmt rgb24 -y " + out + " >/tmp/receiver.log 2>&1";
    const int status = std::system(command.c_str());
    const std::string data = testsupport::readFile(out);
    const std::size_t frame_bytes = static_cast<std::size_t>(width) * height * 3;
    if (status != 0 || data.size() != frame_bytes * frames) {
        result.error = "status " + std::to_string(status) + ", " + std::to_string(data.size()) + " bytes: " +
                       testsupport::readFile("/tmp/receiver.log");
        return result;
    }
    result.rgb.assign(data.end() - static_cast<std::ptrdiff_t>(frame_bytes), data.end());
    return result;
}

bool near(const Rgb& got, const Rgb& expected, int tolerance)
{
    return std::abs(got.r - expected.r) <= tolerance && std::abs(got.g - expected.g) <= tolerance &&
           std::abs(got.b - expected.b) <= tolerance;
}

}  // namespace mediatest
