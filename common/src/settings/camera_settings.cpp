/*
 * Converts camera settings between JSON and the CameraSettings struct, including its two nested
 * frame formats. fromJson reads every member through the settings readers, so a missing or
 * mistyped member takes its default. asJson writes every member back, including streamUrl, which
 * fromJson itself does not read. Enumerator texts are matched after upper-casing, and an unknown
 * text falls to CSI or H265. Resolution presets such as "1920x1080" are split into a width and a
 * height.
 */
#include "tarvex/camera_settings.h"

#include <stdexcept>
#include <utility>

#include "settings/json_fields.h"
#include "tarvex/logger.h"

using nlohmann::json;
using namespace tarvex::settings;

CameraSettings::~CameraSettings() = default;

// Splits at the first 'x', so "1280x720" gives 1280 and 720. stoi skips leading blanks and stops
// at the first non-digit, so "1280x720p" also gives 720.
CameraSettings::Resolution CameraSettings::Resolution::fromPreset(const std::string& preset)
{
    const Resolution fallback{};
    const auto x = preset.find('x');
    if (preset.empty() || x == std::string::npos)
        return fallback;
    int width = 0;
    int height = 0;
    try {
        width = std::stoi(preset.substr(0, x));
        height = std::stoi(preset.substr(x + 1));
    } catch (const std::logic_error&) {  // no digits, or out of int range
        tarvex::Logger::log(tarvex::level::warn, "Using default resolution!");
        return fallback;
    }
    // A zero or negative side, as in "0x720", also gives the default.
    if (width > 0 && height > 0)
        return Resolution{width, height};
    return fallback;
}

CameraSettings::FrameFormat CameraSettings::FrameFormat::fromJson(const json& j)
{
    const FrameFormat defaults;
    FrameFormat f;
    f.format = readString(j, "format", defaults.format);
    f.resolution = readString(j, "resolution", defaults.resolution);
    // The interval is read as a signed 32-bit integer and cast back, so -1 in the file becomes
    // 4294967295.
    f.interval = static_cast<std::uint32_t>(readInt32(j, "interval", static_cast<std::int32_t>(defaults.interval)));
    return f;
}

json CameraSettings::FrameFormat::asJson() const
{
    json j = json::object();
    j["format"] = format;
    j["resolution"] = resolution;
    j["interval"] = interval;
    return j;
}

CameraSettings CameraSettings::fromJson(const json& j)
{
    // A frame-format object that lacks some keys gets the defaults of just
    // those keys.
    const json default_format = FrameFormat::fromJson(json::object()).asJson();

    CameraSettings s;
    s.cameraType = strToCameraType(readString(j, "cameraType", "CSI"));
    s.min_bitrate = static_cast<std::uint32_t>(readInt32(j, "min_bitrate", 128));
    s.max_bitrate = static_cast<std::uint32_t>(readInt32(j, "max_bitrate", 768));
    s.abr_bitrate = readBool(j, "abr_bitrate", true);
    s.codecType = strToCodecType(readString(j, "codecType", "H265"));
    s.csiRotation = static_cast<std::uint16_t>(readInt32(j, "csiRotation", 0));
    // For each frame-format key, a missing key reads as the default format. A present value that
    // is no object is logged by isSection and also replaced by the default format.
    for (auto [key, format] : {std::pair{"csiFrameFormat", &s.csiFrameFormat}, {"usbFrameFormat", &s.usbFrameFormat}}) {
        const json value = readValue(j, key, default_format);
        *format = FrameFormat::fromJson(isSection(value, key) ? value : default_format);
    }
    return s;
}

json CameraSettings::asJson() const
{
    json j = json::object();
    j["cameraType"] = cameraTypeToStr(cameraType);
    j["min_bitrate"] = min_bitrate;
    j["max_bitrate"] = max_bitrate;
    j["abr_bitrate"] = abr_bitrate;
    j["codecType"] = codecTypeToStr(codecType);
    j["csiRotation"] = csiRotation;
    j["csiFrameFormat"] = csiFrameFormat.asJson();
    j["usbFrameFormat"] = usbFrameFormat.asJson();
    j["streamUrl"] = streamUrl;
    return j;
}

CameraSettings::CameraType CameraSettings::strToCameraType(std::string text)
{
    // Case does not matter: "usb" and "Usb" both give USB. Any other text, the empty one included,
    // gives CSI.
    text = upperCase(std::move(text));
    if (text == "IP")
        return IP;
    if (text == "USB")
        return USB;
    return CSI;
}

CameraSettings::CodecType CameraSettings::strToCodecType(std::string text)
{
    text = upperCase(std::move(text));
    // "H264" and "H.264", in any case, give H264. codecTypeToStr writes "H.264", so a round trip
    // may change the stored text but never the value.
    if (text == "H264" || text == "H.264")
        return H264;
    return H265;
}

std::string CameraSettings::cameraTypeToStr(CameraType type)
{
    switch (type) {
    case IP:
        return "IP";
    case USB:
        return "USB";
    // Every value other than IP and USB, CSI included, is written as "CSI".
    default:
        return "CSI";
    }
}

std::string CameraSettings::codecTypeToStr(CodecType type)
{
    return type == H264 ? "H.264" : "H.265";
}
