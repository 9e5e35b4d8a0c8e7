#pragma once
// The far end of the camera stream in whole-system tests: decodes frames
// from the RTP that a restreamer's stream description names, with an
// independent ffmpeg, and looks at their colours.

#include <cstdint>
#include <string>
#include <vector>

namespace mediatest {

struct Rgb {
    int r, g, b;
};

struct DecodedFrames {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // the last frame, rgb24
    std::string error;              // what ffmpeg said when it failed

    Rgb at(int x, int y) const;
};

// Decodes `frames` frames of `width` x `height` from the RTP described in
// `sdp_path` (bounded in time); an empty `rgb` when that fails.
DecodedFrames receiveFrames(const std::string& sdp_path, int width, int height, int frames = 3);

// Close to `expected` in every channel.
bool near(const Rgb& got, const Rgb& expected, int tolerance = 48);

}  // namespace mediatest
