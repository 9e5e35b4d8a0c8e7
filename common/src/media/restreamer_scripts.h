#pragma once
// The texts of the restreamer scripts and of their parts, built whole in
// strings (never cut), and the masked form of a camera URL for the log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex/ffmpeg_restreamer_config.h"

namespace tarvex::media {

// The RTSP copy script; empty when the camera URL holds a control character
// (a line break would end the command early). The URL is one shell word.
std::optional<std::string> rtspScript(const std::string& camera_url, const std::string& sdp_file,
                                      const std::string& output_url);
// The USB (V4L2) and CSI (rpicam-vid pipe) encoding scripts.
std::string usbScript(const FfmpegRestreamerConfig& config);
std::string csiScript(const FfmpegRestreamerConfig& config);

// x264 options for a constant bitrate with a key frame every `fps` frames.
std::string x264RateParams(std::uint32_t fps);
// The rpicam-vid command, with its trailing pipe, for the CSI script.
std::string rpicamCommand(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          std::uint32_t max_bitrate_kbps);

bool hasControlCharacter(std::string_view text);
// The URL with the password of its user information replaced by "********".
std::string maskedUrl(const std::string& url);

}  // namespace tarvex::media
