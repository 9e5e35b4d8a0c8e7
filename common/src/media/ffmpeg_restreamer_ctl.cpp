/*
 * Writes the shell scripts that run ffmpeg restreaming for an RTSP camera, a USB camera and a CSI
 * camera driven through rpicam. makeConfig fills an FfmpegRestreamerConfig from the global
 * parameters and camera settings. reconfigure renders that config to script text, and
 * reconfigureScript hands the text to writeScript. A script that cannot be built or written leaves
 * the previous one on disk and yields -1.
 */
#include "tarvex/ffmpeg_restreamer_ctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "media/restreamer_scripts.h"
#include "tarvex/defaults.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/v4l2_device.h"
#include "tarvex/v4l2_device_scanner.h"
#include "tarvex/whole_file.h"

using tarvex::Logger;
using tarvex::level;
namespace media = tarvex::media;

namespace {

constexpr mode_t kScriptMode = 0755;

int openError(const std::string& path, const char* reason)
{
    Logger::log(level::err, "File '%s' open with error: %s", path.c_str(), reason);
    return -1;
}

// Replaces the script at `path` by `text`: a temporary file beside it, made
// executable, synced and renamed over it, so the old script stays whole
// until the new one is complete on disk.
int writeScript(const std::string& path, const std::string& text)
{
    std::string tmp_path;
    const int fd = tarvex::writeTemporaryBeside(path, text.data(), text.size(), kScriptMode, tmp_path);
    if (fd < 0)
        return openError(path, std::strerror(errno));
    if (::close(fd) != 0 || ::rename(tmp_path.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink, which may overwrite it, so the log names the failure of
        // close or rename.
        const int error = errno;
        ::unlink(tmp_path.c_str());
        return openError(path, std::strerror(error));
    }
    // A failed sync still returns -1, although the new script is already in place.
    if (!tarvex::syncDirectoryOf(path))
        return openError(path, std::strerror(errno));
    return 0;
}

// Builds the script with `build` (which may throw, e.g. while reading the
// settings) and writes it; -1 leaves the previous script in place.
template <typename Build>
int reconfigureScript(const std::string& path, Build build)
{
    Logger::log(level::debug, "Reconfigure camera...");
    std::string text;
    try {
        std::optional<std::string> built = build();
        // An empty optional means the builder refused its input and logged why, so nothing more is
        // logged here.
        if (!built)
            return -1;
        text = std::move(*built);
    } catch (const std::exception& e) {
        return openError(path, e.what());
    }
    return writeScript(path, text);
}

void logCameraUrl(const std::string& url)
{
    Logger::log(level::debug, "Camera url: '%s'", media::maskedUrl(url).c_str());
}

// Bitrates, rate and x264 options common to the USB and CSI records.
void setRate(FfmpegRestreamerConfig& config, const CameraSettings& settings, std::uint32_t fps)
{
    config.minBitrate = settings.min_bitrate;
    config.maxBitrate = settings.max_bitrate;
    // The midpoint rounds down: 1000 and 2001 give 1500.
    config.bitrate = (settings.min_bitrate + settings.max_bitrate) / 2;
    config.framerate = fps;
    config.x264Params = media::x264RateParams(fps);
}

// Device, width and height of the first USB camera that offers `format`.
void chooseUsbDevice(FfmpegRestreamerConfig& config, const CameraSettings::FrameFormat& format,
                     const CameraSettings::Resolution& resolution, std::uint32_t fps)
{
    const auto usb = V4L2DeviceScanner::find_devices_bus("usb", V4L2DeviceScanner::scan_devices());
    if (usb.empty())
        throw std::runtime_error("USB devices not found!");
    // The first USB device found and its first device path are used.
    config.device = usb.front().paths.front();

    V4L2Device device(config.device);
    const auto formats = device.get_formats_extended(format.format);
    if (formats.empty())
        throw std::runtime_error(format.format + " format not found");
    const VideoFormat& chosen = formats.front();
    Logger::log(level::info, "Format: %s - %s", fourccToString(chosen.pixelformat).c_str(),
                chosen.description.c_str());

    FrameSize wanted;
    wanted.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    wanted.width = static_cast<std::uint32_t>(resolution.width);
    wanted.height = static_cast<std::uint32_t>(resolution.height);
    // The config takes the width and height that find_compability returns, not the requested ones.
    const FrameSize size = device.find_compability(chosen.frame_sizes, wanted, fps);
    config.width = size.width;
    config.height = size.height;
    Logger::log(level::info, "Size: %d x %d", resolution.width, resolution.height);
}

}  // namespace

FfmpegRestreamerConfig::FfmpegRestreamerConfig()
    : scriptPath(tarvex::Defaults::ffmpeg_direct_restreamer_script), sdpFile(tarvex::Defaults::rtsp_sdp_file)
{
}

FfmpegRestreamerConfig FfmpegRestreamerCtlI::makeConfig()
{
    return FfmpegRestreamerConfig();
}

int FfmpegRtspRestreamerCtl::reconfigure(const FfmpegRestreamerConfig& config)
{
    const std::string& path = tarvex::Defaults::ffmpeg_rtsp_restreamer_script;
    // This script always goes to the RTSP default path; from config only sdpFile and outputUrl are
    // used.
    return reconfigureScript(path, [&]() {
        const std::string url = tarvex::Globals::m_parameters.camUrl();
        logCameraUrl(url);
        auto script = media::rtspScript(url, config.sdpFile, config.outputUrl);
        if (!script)
            Logger::log(level::err, "Camera url refused: it holds a control character; '%s' kept as it was",
                        path.c_str());
        return script;
    });
}

FfmpegRestreamerConfig FfmpegDirectRestreamerCtl::makeConfig()
{
    const CameraSettings settings = tarvex::Globals::m_parameters.cameraSettings();
    const auto resolution = CameraSettings::Resolution::fromPreset(settings.usbFrameFormat.resolution);
    const std::uint32_t fps = settings.usbFrameFormat.interval;
    logCameraUrl(tarvex::Globals::m_parameters.camUrl());

    FfmpegRestreamerConfig config;
    config.scriptPath = tarvex::Defaults::ffmpeg_direct_restreamer_script;
    setRate(config, settings, fps);
    // Any format other than MJPG is passed to ffmpeg as yuyv422.
    config.inputFormat = settings.usbFrameFormat.format == "MJPG" ? "mjpeg" : "yuyv422";
    try {
        chooseUsbDevice(config, settings.usbFrameFormat, resolution, fps);
    } catch (const std::exception& e) {
        Logger::log(level::critical, "Error: %s", e.what());
    }
    return config;
}

int FfmpegDirectRestreamerCtl::reconfigure(const FfmpegRestreamerConfig& config)
{
    // The script goes to the default direct path whatever config.scriptPath says.
    const int written = reconfigureScript(tarvex::Defaults::ffmpeg_direct_restreamer_script,
                                          [&]() { return std::optional<std::string>(media::usbScript(config)); });
    if (written != 0)
        return written;
    // The record may name another script to make executable; it is made so
    // as it stands (its own failure does not undo the written script).
    if (config.scriptPath != tarvex::Defaults::ffmpeg_direct_restreamer_script)
        ::chmod(config.scriptPath.c_str(), kScriptMode);
    return 0;
}

// gcc 12 at -O3 reports overlapping copies inside std::string when a literal
// replaces a string's default, a known false positive of its -Wrestrict.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
FfmpegRestreamerConfig RpicameraFfmpegDirectRestreamerCtl::makeConfig()
{
    const CameraSettings settings = tarvex::Globals::m_parameters.cameraSettings();
    const auto resolution = CameraSettings::Resolution::fromPreset(settings.csiFrameFormat.resolution);
    const std::uint32_t fps = settings.csiFrameFormat.interval;

    FfmpegRestreamerConfig config;
    config.scriptPath = tarvex::Defaults::libcamera_ffmpeg_direct_restreamer_script;
    // Width and height come straight from the preset, with no device query as on the USB path.
    config.width = static_cast<std::uint32_t>(resolution.width);
    config.height = static_cast<std::uint32_t>(resolution.height);
    setRate(config, settings, fps);
    config.inputFormat = "mjpeg";
    // No device path is used: ffmpeg gets "-" and its input comes from inputCommand, built from
    // the same size, rate and maximum bitrate.
    config.device = "-";
    config.inputCommand = media::rpicamCommand(config.width, config.height, fps, settings.max_bitrate);
    return config;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int RpicameraFfmpegDirectRestreamerCtl::reconfigure(const FfmpegRestreamerConfig& config)
{
    // Unlike the USB control, this one writes to config.scriptPath.
    return reconfigureScript(config.scriptPath,
                             [&]() { return std::optional<std::string>(media::csiScript(config)); });
}
