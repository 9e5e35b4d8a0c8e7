/*
 * Keeps an rkipc INI file as a JSON object of sections mapping keys to text, and edits its video
 * settings. init() loads the file, setters store decimal or codec text through set(), getters read
 * it back through find() and toInt(), and save() writes the object back as INI text. The mutex is
 * recursive because setters that hold it call set(), which locks again.
 */
#include "tarvex/rkipc_configurator.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tarvex/whole_file.h"
#include "tarvex/ini_document.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

const std::string kSourceSection = "video.source";

// Stream 0 gives "video.0".
std::string streamSection(int stream)
{
    return "video." + std::to_string(stream);
}

// A stored value as an int: 0 when it is not a decimal text.
int toInt(const nlohmann::json* value)
{
    if (!value || !value->is_string())
        return 0;
    const std::string& text = value->get_ref<const std::string&>();
    int result = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    // The whole text must be the number: "90" gives 90, but "90 ", "0x5A" or a value beyond int
    // range give 0.
    return error == std::errc() && end == text.data() + text.size() ? result : 0;
}

}  // namespace

RkipcConfigurator::RkipcConfigurator(const std::string& path, bool noInit) : m_path(path)
{
    if (!noInit)
        init();
}

RkipcConfigurator::~RkipcConfigurator() = default;

int RkipcConfigurator::init()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!tarvex::ini::loadInto(m_path, m_document))
        return -1;
    // A loaded document is dumped to standard output with four-space indentation; a failed load
    // returns -1 before that.
    std::puts(m_document.dump(4).c_str());
    return 0;
}

int RkipcConfigurator::save()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::string text = tarvex::ini::writeDocument(m_document, " = ");
    // The text is written, with mode 0644, to the path with ".tmp" appended.
    const std::string output = m_path + ".tmp";
    if (!tarvex::replaceWholeFile(output, text, 0644)) {
        Logger::log(level::err, "Can't save '%s': %s", output.c_str(), std::strerror(errno));
        return -1;
    }
    ::sync();
    return 0;
}

void RkipcConfigurator::video_source_rotation(int rotation)
{
    set(kSourceSection, "rotation", std::to_string(rotation));
}

void RkipcConfigurator::video_source_venc(int stream, bool enable)
{
    set(kSourceSection, "enable_venc_" + std::to_string(stream), enable ? "1" : "0");
}

void RkipcConfigurator::video_settings_output_data_type(int stream, CameraSettings::CodecType codec)
{
    set(streamSection(stream), "output_data_type", CameraSettings::codecTypeToStr(codec));
}

// Source and destination get the same fraction, with the denominator first in the arguments; the
// lock keeps the four writes together for other threads.
void RkipcConfigurator::video_settings_framerate(int stream, unsigned denominator, unsigned numerator)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::string section = streamSection(stream);
    set(section, "src_frame_rate_den", std::to_string(denominator));
    set(section, "src_frame_rate_num", std::to_string(numerator));
    set(section, "dst_frame_rate_den", std::to_string(denominator));
    set(section, "dst_frame_rate_num", std::to_string(numerator));
}

void RkipcConfigurator::video_settings_bitrate(int stream, unsigned minimum, unsigned maximum)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::string section = streamSection(stream);
    // The middle rate is the truncated mean, so 1000 and 3001 give 2000; the target is the
    // maximum.
    const std::uint32_t middle = static_cast<std::uint32_t>(minimum + maximum) / 2;
    set(section, "min_rate", std::to_string(minimum));
    set(section, "mid_rate", std::to_string(middle));
    set(section, "max_rate", std::to_string(maximum));
    set(section, "target_rate", std::to_string(maximum));
}

void RkipcConfigurator::video_settings_resolution(int stream, CameraSettings::Resolution size)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::string section = streamSection(stream);
    const auto width = static_cast<std::uint32_t>(size.width);
    const auto height = static_cast<std::uint32_t>(size.height);
    // Half the pixel count: 1920 by 1080 gives 1036800.
    const std::uint32_t buffer_size = static_cast<std::uint32_t>(width * height) / 2;
    set(section, "width", std::to_string(width));
    set(section, "height", std::to_string(height));
    set(section, "max_width", std::to_string(width));
    set(section, "max_height", std::to_string(height));
    set(section, "buffer_size", std::to_string(buffer_size));
}

int RkipcConfigurator::video_source_rotation() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A missing or non-numeric rotation reads as 0.
    return toInt(find(kSourceSection, "rotation"));
}

bool RkipcConfigurator::video_source_venc(int stream) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Any nonzero integer text enables the encoder; a missing key reads as disabled.
    return toInt(find(kSourceSection, "enable_venc_" + std::to_string(stream))) != 0;
}

CameraSettings::CodecType RkipcConfigurator::video_settings_output_data_type(int stream) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const nlohmann::json* value = find(streamSection(stream), "output_data_type");
    // Without a stored codec the stream reads as H265.
    if (!value)
        return CameraSettings::H265;
    return CameraSettings::strToCodecType(value->get<std::string>());
}

void RkipcConfigurator::set(const std::string& section, const std::string& key, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // operator[] creates a missing section and key, so setters work before any load.
    m_document[section][key] = text;
}

const nlohmann::json* RkipcConfigurator::find(const std::string& section, const std::string& key) const
{
    // find() takes no lock, so callers hold m_mutex. Its pointer into m_document lasts until the
    // document changes, and it is null when the section or key is missing or the section is not an
    // object.
    if (!m_document.is_object())
        return nullptr;
    const auto found_section = m_document.find(section);
    if (found_section == m_document.end() || !found_section->is_object())
        return nullptr;
    const auto found_key = found_section->find(key);
    return found_key == found_section->end() ? nullptr : &*found_key;
}
