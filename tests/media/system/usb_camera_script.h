#pragma once
// The USB camera's restreamer script as the device runs it, on the V4L2
// double: the camera and its settings, the script written by the flight-link
// client's restreamer control, the script run. The test's sandbox needs
// `--overlay /usr/bin --overlay /dev` and the double preloaded
// (--preload @BIN@/tests/peers/v4l2/libv4l2-double.so).

#include <memory>
#include <string>

#include "background_command.h"
#include "stream_receiver.h"

namespace mediatest {

// What the script sends: the double's colour bars, YUYV 640x480 at 15
// frames a second, encoded to H264 at 2000 kbit/s, RTP to 127.0.0.1:5000
// with its description in /opt/tarvex/rtsp.sdp.
inline constexpr int kUsbWidth = 640;
inline constexpr int kUsbHeight = 480;
// The double's colour bars, left to right, each an eighth of the width.
inline constexpr Rgb kUsbBars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

// Installs the camera /dev/video0 in the double, saves the camera settings,
// writes /usr/bin/ffmpeg-direct-restreamer.sh and runs it with its output in
// `logPath`. Throws std::runtime_error when the script cannot be written.
std::unique_ptr<testsupport::Background> startUsbCameraScript(const std::string& logPath);

}  // namespace mediatest
