#include "tarvex/parameters.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "settings/json_fields.h"
#include "settings/secret_file_lock.h"
#include "tarvex/base64.h"
#include "tarvex/crypto.h"
#include "tarvex/defaults.h"
#include "tarvex/file_lock.h"
#include "tarvex/globals.h"
#include "tarvex/hostapd_configurator.h"
#include "tarvex/logger.h"
#include "tarvex/rkipc_configurator.h"
#include "tarvex/value_password.h"
#include "tarvex/whole_file.h"

using nlohmann::json;
using tarvex::Logger;
using tarvex::level;
using namespace tarvex::settings;

namespace {

// What cameraSettings() and camUrl() report while "camUrl" is missing; a
// reset stores the default document's URL (port 8554) instead.
const char* const kDefaultStreamUrl = "rtsp://192.168.144.25:554/main.264";

const json& emptyObject()
{
    static const json empty = json::object();
    return empty;
}

// The member `key` of an object, or an empty object when it is missing or
// is no object (logged): the section then reads as its defaults.
const json& sectionOf(const json& document, const char* key)
{
    const auto it = document.find(key);
    if (it == document.end() || !isSection(*it, key))
        return emptyObject();
    return *it;
}

std::string encryptValue(const json& value)
{
    const std::string text = value.dump(0);
    const std::vector<unsigned char> encrypted =
        Crypto::encrypt(std::vector<unsigned char>(text.begin(), text.end()), tarvex::valuePassword());
    if (encrypted.empty())
        throw std::runtime_error("Cannot encrypt a settings value");
    const auto length = static_cast<unsigned>(encrypted.size());
    unsigned size = 4 * ((length + 2) / 3) + 1;
    std::vector<char> base64(size);
    if (tarvex::base64_encode(encrypted.data(), length, base64.data(), &size) != -1)
        throw std::runtime_error("Cannot encode a settings value");
    return std::string(base64.data(), size - 1);
}

std::atomic<bool (*)()> stopCheck{nullptr};

}  // namespace

void Parameters::setStopCheck(bool (*stopping)())
{
    stopCheck = stopping;
}

Parameters::Parameters(const std::string& path, bool noInit) : m_path(path)
{
    if (!noInit)
        init();
}

Parameters::~Parameters() = default;

int Parameters::init()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    json parsed;
    bool parsed_ok = false;
    bool unreadable = false;
    try {
        FileLock file(m_path, kLockPauseMs, kLockRetries, kSecretFileMode, stopCheck.load());
        parsed = json::parse(file.readFromFile());
        parsed_ok = true;
    } catch (const json::parse_error& e) {
        Logger::log(level::err, "parse param error at byte: %u", static_cast<unsigned>(e.byte));
    } catch (const std::exception& e) {
        Logger::log(level::err, "Init Params error: %s", e.what());
        unreadable = true;
    }
    if (parsed.is_object()) {
        m_document = std::move(parsed);
        m_unread = false;
        return 0;
    }
    if (parsed_ok)
        Logger::log(level::err, "Init Params error: %s holds a JSON %s, not an object", m_path.c_str(),
                    parsed.type_name());
    // A file read and found unusable may be replaced by a save; an unreadable
    // one keeps what it holds until it has been read once.
    if (!unreadable)
        m_unread = false;
    else if (m_document.is_null())
        m_unread = true;
    // A missing, empty, broken or unreadable file must not stop the program:
    // it runs on the defaults, and its next save writes a sound file.
    if (m_document.is_null()) {
        m_document = defaultParameters;
        Logger::log(level::warn, "Settings %s not loaded: starting from the default parameters", m_path.c_str());
    }
    return -1;
}

int Parameters::save()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_unread) {
        Logger::log(level::err, "Save params error: %s was never read, not overwriting it", m_path.c_str());
        return -1;
    }
    if (!m_document.is_object()) {
        Logger::log(level::err, "Save params error: the settings are a JSON %s, not an object",
                    m_document.type_name());
        return -1;
    }
    // Serialised first: text that is not UTF-8 throws before the file is
    // touched.
    const std::string text = m_document.dump(4);
    {
        FileLock file(m_path, kLockPauseMs, kLockRetries, kSecretFileMode);
        // A settings file made before the mode was enforced may be readable by all.
        if (!file.setMode(kSecretFileMode))
            Logger::log(level::warn, "Cannot restrict %s to its owner: %s", m_path.c_str(), std::strerror(errno));
        file.writeToFile(text);
    }
    return saveMirrors();
}

namespace {

// A board without the access point or the camera daemon has no folder for its
// file: nothing to mirror there, and nothing failed.
bool folderPresent(const std::string& path)
{
    struct stat st{};
    if (::stat(tarvex::directoryOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    Logger::log(level::info, "%s not present, not mirrored", path.c_str());
    return false;
}

// A missing file is written from the settings alone; one that exists is
// loaded first, and left alone when that fails.
bool filePresent(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

// The access point and the camera daemon get the saved Wi-Fi and video values.
// A mirror whose file exists but cannot be loaded is left alone rather than
// replaced by one holding only our few keys, and the save reports it.
int Parameters::saveMirrors()
{
    HostapdConfigurator hostapd(tarvex::Defaults::hostapd_conf_file, true);
    RkipcConfigurator rkipc(tarvex::Defaults::rkipc_conf_file, true);
    const bool hostapd_present = folderPresent(tarvex::Defaults::hostapd_conf_file);
    const bool rkipc_present = folderPresent(tarvex::Defaults::rkipc_conf_file);
    int hostapd_loaded = 0;
    int rkipc_loaded = 0;
    try {
        if (hostapd_present && filePresent(tarvex::Defaults::hostapd_conf_file))
            hostapd_loaded = hostapd.init();
        if (rkipc_present && filePresent(tarvex::Defaults::rkipc_conf_file))
            rkipc_loaded = rkipc.init();
    } catch (const std::exception& e) {
        Logger::log(level::err, "Init subconfigs error: %s", e.what());
        return -1;
    }

    const WifiSettings wifi = wifiSettings();
    const CameraSettings camera = cameraSettings();
    int result = 0;
    try {
        if (!hostapd_present) {
        } else if (hostapd_loaded != 0) {
            Logger::log(level::err, "Init subconfigs error: cannot load %s",
                        tarvex::Defaults::hostapd_conf_file.c_str());
            result = -1;
        } else if (!hostapd.wpa_passphrase(wifi.wpa_passphrase) || !hostapd.ssid(wifi.ssid)) {
            Logger::log(level::err, "Save subconfigs error: Wi-Fi settings refused, %s not changed",
                        tarvex::Defaults::hostapd_conf_file.c_str());
            result = -1;
        } else if (hostapd.save() != 0) {
            Logger::log(level::err, "Save subconfigs error: cannot write %s",
                        tarvex::Defaults::hostapd_conf_file.c_str());
            result = -1;
        }

        if (!rkipc_present) {
        } else if (rkipc_loaded != 0) {
            Logger::log(level::err, "Init subconfigs error: cannot load %s",
                        tarvex::Defaults::rkipc_conf_file.c_str());
            result = -1;
        } else {
            // Both streams take the CSI frame format, whatever the camera.
            const CameraSettings::FrameFormat& format = camera.csiFrameFormat;
            for (int stream : {0, 1})
                rkipc.video_source_venc(stream, stream == 0 && camera.cameraType == CameraSettings::CSI);
            for (int stream : {0, 1})
                rkipc.video_settings_output_data_type(stream, camera.codecType);
            for (int stream : {0, 1})
                rkipc.video_settings_resolution(stream, CameraSettings::Resolution::fromPreset(format.resolution));
            for (int stream : {0, 1})
                rkipc.video_settings_bitrate(stream, camera.min_bitrate, camera.max_bitrate);
            for (int stream : {0, 1})
                rkipc.video_settings_framerate(stream, 1, format.interval);
            rkipc.video_source_rotation(camera.csiRotation);
            if (rkipc.save() != 0) {
                Logger::log(level::err, "Save subconfigs error: cannot write %s.tmp",
                            tarvex::Defaults::rkipc_conf_file.c_str());
                result = -1;
            }
        }
    } catch (const std::exception& e) {
        Logger::log(level::err, "Save subconfigs error: %s", e.what());
        result = -1;
    }
    ::sync();
    return result;
}

json Parameters::asJson() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_document;
}

void Parameters::merge(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const json patch = json::parse(text);
    m_document.merge_patch(patch);
}

void Parameters::merge(const std::string& key, const json& patch, bool encrypt)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    json current;
    try {
        current = get_json_value(key);
    } catch (const std::exception& e) {
        // A stored value that does not read (wrong type, broken encrypted
        // form) counts as its default: the patch replaces it instead of
        // failing every later update of that key.
        Logger::log(level::err, "Setting '%s' not read (%s): using its default", key.c_str(), e.what());
    }
    current.merge_patch(patch);
    if (!encrypt) {
        set(key.c_str(), current);
        return;
    }
    // Exactly the two members: plain members left from before the value was
    // encrypted would keep secrets in the clear.
    json stored = json::object();
    stored["data"] = encryptValue(current);
    stored["encrypted"] = true;
    set(key.c_str(), stored);
}

void Parameters::resetToDefault()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_document.merge_patch(defaultParameters);
    save();
    Logger::log(level::info, "Reset params and write to %s", m_path.c_str());
}

// A store that holds no document, or one that is no object (a merge can
// replace the whole document), reads as an empty one, so every getter gives
// its defaults.
const json& Parameters::readableDocument() const
{
    if (m_document.is_null())
        return emptyObject();
    if (!m_document.is_object()) {
        Logger::log(level::err, "Settings are a JSON %s, not an object: using the defaults", m_document.type_name());
        return emptyObject();
    }
    return m_document;
}

LoggerSettings Parameters::loggerSettings() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return LoggerSettings::fromJson(sectionOf(readableDocument(), "loggerSettings"));
}

WifiSettings Parameters::wifiSettings() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return WifiSettings::fromJson(sectionOf(readableDocument(), "wifiSettings"));
}

LocalSettings Parameters::localSettings() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return LocalSettings::fromJson(sectionOf(readableDocument(), "localSettings"));
}

StarlinkSettings Parameters::starlinkSettings() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return StarlinkSettings::fromJson(sectionOf(readableDocument(), "starlinkSettings"));
}

ExternalModuleSettings Parameters::externalModuleSettings() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return ExternalModuleSettings::fromJson(sectionOf(readableDocument(), "externalModuleSettings"));
}

CameraSettings Parameters::cameraSettings() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const json& document = readableDocument();
    CameraSettings settings = CameraSettings::fromJson(sectionOf(document, "cameraSettings"));
    settings.streamUrl = readString(document, "camUrl", kDefaultStreamUrl);
    return settings;
}

ServerSettings Parameters::serverSettings() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    json value;
    try {
        value = get_json_value("serverSettings");
    } catch (const std::exception& e) {
        // Not an object, or an encrypted form that does not decrypt.
        Logger::log(level::err, "Setting 'serverSettings' not read (%s): using its default", e.what());
        return ServerSettings{};
    }
    return ServerSettings::fromJson(value);
}

std::string Parameters::camUrl() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const ServerSettings server = serverSettings();
    if (!server.camUrl.empty())
        return server.camUrl;
    return readString(readableDocument(), "camUrl", kDefaultStreamUrl);
}

std::string Parameters::crsfSerialPath() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return readString(readableDocument(), "crsfSerialPath",
                      tarvex::Globals::m_board_config.crsf_uart.value_or(std::string()));
}

CrsfSettings::CrsfMode Parameters::crsfMode() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return CrsfSettings::strToCrsfMode(readString(readableDocument(), "crsfMode", "TX"));
}

int Parameters::crsfBaud() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return readInt32(readableDocument(), "crsfBaud", 420000);
}

std::string Parameters::mavSerialPath() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return readString(readableDocument(), "mavSerialPath", tarvex::Globals::m_board_config.mav_uart);
}

int Parameters::mavBaud() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return readInt32(readableDocument(), "mavBaud", 115200);
}

json Parameters::get_json_value(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_document.is_object())
        return nullptr;
    const auto it = m_document.find(key);
    if (it == m_document.end() || it->empty())  // missing, null, {} or []
        return nullptr;
    json value = *it;
    if (!value.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + value.type_name(), &value);
    const auto encrypted = value.find("encrypted");
    if (encrypted == value.end() || !encrypted->get<bool>())
        return value;

    const std::string data = readString(value, "data", "");
    std::vector<unsigned char> decoded(data.size());
    auto size = static_cast<unsigned>(decoded.size());
    if (tarvex::base64_decode(data.data(), static_cast<unsigned>(data.size()), decoded.data(), &size) != -1)
        return value;  // not decodable: handed back in its encrypted form
    decoded.resize(size - 1);
    const std::vector<unsigned char> plain = Crypto::decrypt(decoded, tarvex::valuePassword());
    return json::parse(std::string(plain.begin(), plain.end()));
}

void Parameters::set(const char* key, const json& value)
{
    // operator[] turns a null document into an object and refuses any other
    // non-object (type error 305) before changing anything.
    m_document[key] = value;
}

void Parameters::setLoggerSettings(const json& settings)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("loggerSettings", settings);
}

void Parameters::setLoggerSettings(const LoggerSettings& settings)
{
    setLoggerSettings(settings.asJson());
}

void Parameters::setWifiSettings(const json& settings)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("wifiSettings", settings);
}

void Parameters::setWifiSettings(const WifiSettings& settings)
{
    setWifiSettings(settings.asJson());
}

void Parameters::setStarlinkSettings(const json& settings)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("starlinkSettings", settings);
}

void Parameters::setStarlinkSettings(const StarlinkSettings& settings)
{
    setStarlinkSettings(settings.asJson());
}

void Parameters::setExternalModuleSettings(const json& settings)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("externalModuleSettings", settings);
}

void Parameters::setExternalModuleSettings(const ExternalModuleSettings& settings)
{
    setExternalModuleSettings(settings.asJson());
}

void Parameters::setCameraSettings(const json& settings)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("cameraSettings", settings);
    if (settings.is_object() && settings.contains("streamUrl"))
        set("camUrl", settings["streamUrl"]);
}

void Parameters::setCameraSettings(const CameraSettings& settings)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("cameraSettings", settings.asJson());
    set("camUrl", settings.streamUrl);
}

void Parameters::setCamUrl(const std::string& url)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("camUrl", url);
}

void Parameters::setCrsfMode(CrsfSettings::CrsfMode mode)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("crsfMode", CrsfSettings::crsfModeToStr(mode));
}

void Parameters::setCrsfBaud(unsigned int baud)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("crsfBaud", baud);
}

void Parameters::setMavBaud(unsigned int baud)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    set("mavBaud", baud);
}
