#pragma once
// The settings of the process: "/opt/tarvex/params.json" held in memory as
// one JSON document, handed out as typed records and single values, changed
// by setters and merges, and written back (with its mirrors in the hostapd
// and camera-daemon files) only by save().
//
// Every operation holds the store's recursive lock for its whole run, file
// input and output included. Between processes the file is read and written
// under its FileLock.

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvex/configurator.h"
#include "tarvex/settings_records.h"

class Parameters : public ConfiguratorI {
public:
    // {"OSK_CAM_TYPE": 0, "OSK_DOMAIN": 0, "camUrl": ...}: what a reset puts
    // back, and what the store starts from when the file cannot be parsed.
    static const nlohmann::json defaultParameters;

    // Loads the file at once unless `noInit`; never throws for a missing or
    // bad file.
    Parameters(const std::string& path, bool noInit);
    ~Parameters() override;

    // Reloads the file, replacing the document. -1 (logged) when the file
    // cannot be read or is not a JSON object: the document then stays as it
    // was, or is the default parameters document if nothing was loaded yet.
    int init() override;
    // A process that is stopping need not wait for another process's lock
    // on the file: while `stopping` returns true, init gives the wait up as
    // if the lock stayed held. Process-wide; null (the default) waits.
    static void setStopCheck(bool (*stopping)());
    // Writes the settings file (atomically, mode 0600), then mirrors the Wi-Fi
    // name and passphrase into the hostapd file and the video values into the
    // camera daemon's ".tmp" file; a missing hostapd file is created, and a
    // missing INI file gives a ".tmp" file of the video values alone. Files
    // that are symbolic links are written through them. A board without the
    // folder of one of those files has nothing to mirror there. -1 (logged)
    // when the settings are not written or a mirror is not updated.
    int save() override;

    nlohmann::json asJson() const;
    // JSON merge patch (RFC 7396) of the parsed text into the whole document.
    void merge(const std::string& text);
    // Merge patch into the current (decrypted) value of `key`; with `encrypt`
    // the result is stored as exactly {"data": ..., "encrypted": true}. A
    // value that does not read (see get_json_value) is merged as its default.
    void merge(const std::string& key, const nlohmann::json& patch, bool encrypt);
    // Merges defaultParameters into the document and saves.
    void resetToDefault();

    // Records of the sections; a missing section (or a store that holds no
    // document) gives the record's defaults.
    LoggerSettings loggerSettings() const;
    WifiSettings wifiSettings() const;
    LocalSettings localSettings() const;
    StarlinkSettings starlinkSettings() const;
    ExternalModuleSettings externalModuleSettings() const;
    CameraSettings cameraSettings() const;
    ServerSettings serverSettings() const;

    // The server's camera URL when it assigned one, else "camUrl".
    std::string camUrl() const;
    std::string crsfSerialPath() const;  // default: the board's CRSF device, or ""
    CrsfSettings::CrsfMode crsfMode() const;
    int crsfBaud() const;
    std::string mavSerialPath() const;  // default: the board's MAVLink device
    int mavBaud() const;

    // A top-level value, decrypted when stored encrypted; null when missing
    // or empty.
    nlohmann::json get_json_value(const std::string& key) const;

    // Each replaces its key's value in memory; none writes the file.
    void setLoggerSettings(const nlohmann::json& settings);
    void setLoggerSettings(const LoggerSettings& settings);
    void setWifiSettings(const nlohmann::json& settings);
    void setWifiSettings(const WifiSettings& settings);
    void setStarlinkSettings(const nlohmann::json& settings);
    void setStarlinkSettings(const StarlinkSettings& settings);
    void setExternalModuleSettings(const nlohmann::json& settings);
    void setExternalModuleSettings(const ExternalModuleSettings& settings);
    // Also copies a "streamUrl" member (the record's streamUrl) to "camUrl".
    void setCameraSettings(const nlohmann::json& settings);
    void setCameraSettings(const CameraSettings& settings);
    void setCamUrl(const std::string& url);
    void setCrsfMode(CrsfSettings::CrsfMode mode);
    void setCrsfBaud(unsigned int baud);
    void setMavBaud(unsigned int baud);

private:
    const nlohmann::json& readableDocument() const;
    void set(const char* key, const nlohmann::json& value);
    int saveMirrors();

    std::string m_path;
    mutable std::recursive_mutex m_mutex;
    nlohmann::json m_document;
    // The file exists but could not be read while nothing was loaded: saving
    // now would replace settings this process has never seen.
    bool m_unread = false;
};
