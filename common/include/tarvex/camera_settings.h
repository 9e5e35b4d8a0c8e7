#pragma once
// The camera and video-encoder settings: section "cameraSettings" of the
// settings file. Readers fill every missing key with its default and throw
// the JSON library's type errors for a value of the wrong kind.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class CameraSettings {
public:
    enum CameraType : std::int32_t { CSI = 0, IP = 1, USB = 2 };
    enum CodecType : std::int32_t { H264 = 0, H265 = 1 };

    // A frame size in pixels.
    struct Resolution {
        std::int32_t width = 480;
        std::int32_t height = 320;

        // "<width>x<height>" (lower-case x); 480 x 320 for anything else.
        static Resolution fromPreset(const std::string& preset);
        bool operator==(const Resolution&) const = default;
    };

    // The capture format of one camera kind.
    struct FrameFormat {
        std::string format = "YUYV";         // V4L2 four-character code
        std::string resolution = "480x320";  // see Resolution::fromPreset
        std::uint32_t interval = 30;         // frames per second

        static FrameFormat fromJson(const nlohmann::json& j);
        nlohmann::json asJson() const;
        bool operator==(const FrameFormat&) const = default;
    };

    CameraSettings() = default;
    CameraSettings(const CameraSettings&) = default;
    CameraSettings(CameraSettings&&) = default;
    CameraSettings& operator=(const CameraSettings&) = default;
    CameraSettings& operator=(CameraSettings&&) = default;
    ~CameraSettings();

    // "streamUrl" is written but never read: the store fills streamUrl from
    // its top-level "camUrl".
    static CameraSettings fromJson(const nlohmann::json& j);
    nlohmann::json asJson() const;

    // Case-insensitive; an unknown text gives CSI or H265.
    static CameraType strToCameraType(std::string text);
    static CodecType strToCodecType(std::string text);
    // "CSI"/"IP"/"USB" and "H.264"/"H.265"; out-of-range values give the last
    // fallback ("CSI", "H.265").
    static std::string cameraTypeToStr(CameraType type);
    static std::string codecTypeToStr(CodecType type);

    bool operator==(const CameraSettings&) const = default;

    CameraType cameraType = CSI;
    std::uint32_t min_bitrate = 128;  // kbit/s
    std::uint32_t max_bitrate = 768;  // kbit/s
    bool abr_bitrate = true;
    CodecType codecType = H265;
    std::uint16_t csiRotation = 0;
    FrameFormat csiFrameFormat;
    FrameFormat usbFrameFormat;
    std::string streamUrl;
};
