#pragma once
// The far end of the camera stream in whole-system tests: waits for the
// stream description that a restreamer's ffmpeg writes, decodes frames from
// its RTP with an independent ffmpeg, and looks at their colours. Also runs
// shell commands in the background, each in a session of its own that is
// ended with the object.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mediatest {

// A shell command in its own session; output to `log_path`.
class Background {
public:
    Background(const std::string& command, const std::string& log_path);
    ~Background();  // ends the whole session and reaps the shell

    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t m_pid = -1;
};

// True once `path` exists and holds `fragment`, within `limit`.
bool waitForFileWith(const std::string& path, const std::string& fragment,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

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
