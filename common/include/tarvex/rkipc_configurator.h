#pragma once
// The camera daemon's INI file: read from its path, while the video values
// set here are written to the path followed by ".tmp", never to the daemon's
// own file.

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvex/camera_settings.h"
#include "tarvex/configurator.h"

class RkipcConfigurator final : public ConfiguratorI {
public:
    // Loads `path` at once unless `noInit`.
    RkipcConfigurator(const std::string& path, bool noInit);
    ~RkipcConfigurator() override;

    // -1 (and "Can't load '<path>'" on stdout) when the file cannot be read;
    // otherwise prints the loaded document as indented JSON on stdout, which
    // throws nlohmann::json::type_error 316 for text that is not UTF-8.
    int init() override;
    // Replaces "<path>.tmp" atomically; -1 when it cannot be written.
    int save() override;

    // Section "video.source".
    void video_source_rotation(int rotation);
    void video_source_venc(int stream, bool enable);
    // Section "video.<stream>".
    void video_settings_output_data_type(int stream, CameraSettings::CodecType codec);
    void video_settings_framerate(int stream, unsigned denominator, unsigned numerator);
    void video_settings_bitrate(int stream, unsigned minimum, unsigned maximum);  // kbit/s
    void video_settings_resolution(int stream, CameraSettings::Resolution size);

    // 0, false and H265 when the section or key is missing.
    int video_source_rotation() const;
    bool video_source_venc(int stream) const;
    CameraSettings::CodecType video_settings_output_data_type(int stream) const;

private:
    void set(const std::string& section, const std::string& key, const std::string& text);
    const nlohmann::json* find(const std::string& section, const std::string& key) const;

    std::string m_path;
    nlohmann::json m_document;  // INI model
    mutable std::recursive_mutex m_mutex;
};
