/*
 * Builds the shell scripts that run ffmpeg to restream a camera as RTP, plus the x264 and
 * rpicam-vid parts and a log-safe form of a URL. Each script is kScriptHead, one ffmpeg command
 * line and kScriptTail. The USB and CSI scripts share encoderArguments, and all three scripts
 * share rtpOutput. USB and CSI put config.inputCommand verbatim in front of ffmpeg. The CSI ffmpeg
 * reads standard input, so its inputCommand has to end in a pipe, as rpicamCommand's text does.
 */
#include "media/restreamer_scripts.h"

#include <cstdarg>

#include "tarvex/command_runner.h"
#include "tarvex/text_format.h"

namespace tarvex::media {

namespace {

// printf into a string of whatever length the text needs.
[[gnu::format(printf, 1, 2)]] std::string textf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    auto text = vformat(format, args);
    va_end(args);
    // When vformat yields nothing, the caller gets an empty string, not an error.
    return text.value_or(std::string());
}

// With set -e the shell stops at the first failing command, so the STOP echo in the tail only runs
// when ffmpeg exits with status 0; -x echoes each command.
const char* const kScriptHead = "#!/bin/sh\nset -eux\n";
const char* const kScriptTail = "\necho 'STOP'\n";

// The encoder part shared by the USB and CSI command lines.
std::string encoderArguments(const FfmpegRestreamerConfig& c)
{
    // Bitrates are in kbit/s: maxBitrate 2000 gives -b:v 2000k -maxrate 2000k -bufsize 4000k. The
    // GOP length -g equals the frame rate, so there is one key frame per second of video at that
    // rate.
    return textf("-c:v %s -preset ultrafast -tune zerolatency -x264-params \"%s\" -b:v %uk -maxrate %uk -bufsize %uk "
                 "-g %u",
                 c.codec.c_str(), c.x264Params.c_str(), c.maxBitrate, c.maxBitrate, 2u * c.maxBitrate, c.framerate);
}

std::string rtpOutput(const std::string& sdp_file, const std::string& output_url)
{
    // Both paths go through shell_quote, so each stays one shell word.
    return "-sdp_file " + shell_quote(sdp_file) + " -f rtp " + shell_quote(output_url);
}

}  // namespace

std::optional<std::string> rtspScript(const std::string& camera_url, const std::string& sdp_file,
                                      const std::string& output_url)
{
    if (hasControlCharacter(camera_url))
        return std::nullopt;
    // -an drops audio and -c:v copy passes the camera's video through without re-encoding.
    return std::string(kScriptHead) + "/usr/bin/ffmpeg -nostdin -i " + shell_quote(camera_url) +
           " -an -c:v copy " + rtpOutput(sdp_file, output_url) + kScriptTail;
}

std::string usbScript(const FfmpegRestreamerConfig& c)
{
    // The nobuffer, low_delay and direct flags cut input latency, and v4l2 reads the device at the
    // configured format, size and rate.
    return std::string(kScriptHead) + c.inputCommand +
           textf(" /usr/bin/ffmpeg -nostdin -fflags nobuffer -flags low_delay -avioflags direct -f v4l2 -input_format "
                 "%s -video_size %ux%u -framerate %u -i %s ",
                 c.inputFormat.c_str(), c.width, c.height, c.framerate, c.device.c_str()) +
           encoderArguments(c) + " -pix_fmt yuv420p " + rtpOutput(c.sdpFile, c.outputUrl) + kScriptTail;
}

std::string csiScript(const FfmpegRestreamerConfig& c)
{
    // ffmpeg reads MJPEG from standard input ("-i -"), which the pipe at the end of inputCommand
    // feeds.
    return std::string(kScriptHead) + c.inputCommand + " /usr/bin/ffmpeg -nostdin -f mjpeg -i - " +
           encoderArguments(c) + " " + rtpOutput(c.sdpFile, c.outputUrl) + kScriptTail;
}

std::string x264RateParams(std::uint32_t fps)
{
    // Example: fps 30 gives nal-hrd=cbr:keyint=30:min-keyint=15.
    return textf("nal-hrd=cbr:keyint=%u:min-keyint=%u", fps, fps / 2);
}

std::string rpicamCommand(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          std::uint32_t max_bitrate_kbps)
{
    // -t 0 records without a time limit, -n turns off the preview and -o - writes to standard
    // output. --intra takes fps as its key-frame period. The bitrate goes from kbit/s to bit/s, so
    // 2000 becomes 2000000.
    return textf("rpicam-vid -t 0 --inline --width %u --height %u --codec %s --framerate %i --intra %i --bitrate %u "
                 "--profile main --level 4.2 --awb auto --exposure sport -n -o - |",
                 width, height, "mjpeg", static_cast<int>(fps), static_cast<int>(fps), max_bitrate_kbps * 1000u);
}

bool hasControlCharacter(std::string_view text)
{
    for (unsigned char c : text) {
        // Bytes below 0x20 and DEL count; bytes from 0x80 up, such as UTF-8, pass.
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

std::string maskedUrl(const std::string& url)
{
    const auto scheme_end = url.find("://");
    // authority is the index just past "://", or 0 when there is no scheme.
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    // The last "@" ends the user information: a password may hold "@" or
    // "/"; masking too much is harmless, too little is not.
    const auto at = url.rfind('@');
    if (at == std::string::npos || at < authority)
        return url;
    const auto colon = url.find(':', authority);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "********" + url.substr(at);
}

}  // namespace tarvex::media
