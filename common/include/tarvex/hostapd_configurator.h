#pragma once
// The Wi-Fi access point's hostapd file. Only the network name and the WPA
// passphrase of the primary BSS are ever changed: `save` edits those lines in
// place and keeps every other line (comments, order, repeated keys, further
// `bss=` blocks) exactly as it was.

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvex/configurator.h"

class HostapdConfigurator final : public ConfiguratorI {
public:
    static constexpr const char* kDefaultPassphrase = "mornelbay";

    // Loads `path` at once unless `noInit`.
    HostapdConfigurator(const std::string& path, bool noInit);
    ~HostapdConfigurator() override;

    // -1 (and "Can't load '<path>'" on stdout) when the file cannot be read.
    int init() override;
    // Edits the file as it is now, under its file lock, and replaces it
    // atomically (through a symbolic link, the file it names); the file is
    // made 0600, and a missing one is created. -1 when it cannot be read or
    // written, in which case it is left as it was.
    int save() override;

    // The values of the file's unnamed INI section, as loaded or set; throw
    // nlohmann::json::type_error when nothing was loaded or set.
    std::string ssid() const;
    std::string wpa_passphrase() const;

    // An empty value stands for the default (tarvex::Defaults::ssid,
    // kDefaultPassphrase). A value holding CR, LF or NUL would inject further
    // lines into the file: it is refused, logged, and false is returned.
    bool ssid(const std::string& value);
    bool wpa_passphrase(const std::string& value);

private:
    bool set(const char* key, const std::string& value);
    std::string get(const char* key) const;

    std::string m_path;
    nlohmann::json m_document;              // INI model of the file, for the getters
    std::optional<std::string> m_ssid;      // set since, to be written by save
    std::optional<std::string> m_passphrase;
    mutable std::recursive_mutex m_mutex;
};
