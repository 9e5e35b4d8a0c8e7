#pragma once
// What a restreamer script runs: ffmpeg's input, encoder and RTP output, as
// made from the camera settings by a controller's makeConfig().

#include <cstdint>
#include <string>

struct FfmpegRestreamerConfig {
    FfmpegRestreamerConfig();

    std::string inputCommand;  // written in front of /usr/bin/ffmpeg (the CSI capture pipe)
    std::string scriptPath;    // made executable by the direct controllers
    std::string inputFormat = "yuyv422";
    std::string codec = "libx264";
    std::uint32_t framerate = 30;  // also the key-frame distance in frames
    std::string device = "/dev/video0";
    std::string x264Params = "repeat-headers=1";
    std::uint32_t minBitrate = 500;  // kbit/s
    std::uint32_t bitrate = 1000;
    std::uint32_t maxBitrate = 1500;  // the only bitrate the scripts use
    std::string sdpFile;              // the stream description ffmpeg writes
    std::uint32_t width = 480;
    std::uint32_t height = 320;
    std::string outputUrl = "rtp://127.0.0.1:5000?pkt_size=1200&buffer_size=65535";
};
