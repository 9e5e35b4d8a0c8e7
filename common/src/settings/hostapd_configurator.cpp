/*
 * Keeps the SSID and WPA passphrase of a hostapd configuration file. init loads the file as an INI
 * document that the getters read. The setters update that document and remember each value, and
 * save writes only those remembered keys into the file's own text under a file lock. Values set
 * before init survive the load, so setters and init may come in either order. Loading, reading,
 * setting and saving all take the same recursive mutex.
 */
#include "tarvex/hostapd_configurator.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "settings/secret_file_lock.h"
#include "tarvex/defaults.h"
#include "tarvex/file_lock.h"
#include "tarvex/hostapd_text.h"
#include "tarvex/ini_document.h"
#include "tarvex/logger.h"
#include "tarvex/whole_file.h"

using tarvex::Logger;
using tarvex::level;
using tarvex::settings::kLockPauseMs;
using tarvex::settings::kLockRetries;
using tarvex::settings::kSecretFileMode;

namespace {

constexpr const char* kSsidKey = "ssid";
constexpr const char* kPassphraseKey = "wpa_passphrase";

}  // namespace

HostapdConfigurator::HostapdConfigurator(const std::string& path, bool noInit) : m_path(path)
{
    if (!noInit)
        init();
}

HostapdConfigurator::~HostapdConfigurator() = default;

int HostapdConfigurator::init()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // On a load failure the document is left as it was and -1 is returned. The constructor ignores
    // this result.
    if (!tarvex::ini::loadInto(m_path, m_document))
        return -1;
    // Values set before this load are still the ones save will write.
    if (m_ssid)
        m_document[""][kSsidKey] = *m_ssid;
    if (m_passphrase)
        m_document[""][kPassphraseKey] = *m_passphrase;
    return 0;
}

int HostapdConfigurator::save()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        FileLock file(m_path, kLockPauseMs, kLockRetries, kSecretFileMode);
        // A file made readable by all keeps no secret.
        if (!file.setMode(kSecretFileMode))
            Logger::log(level::warn, "Cannot restrict %s to its owner: %s", m_path.c_str(), std::strerror(errno));
        // The file's text is edited rather than rewritten from the document, so comments, other
        // keys and bss sections stay as they are. setPrimaryValue touches only the primary part.
        const std::string current = file.readFromFile();
        std::string edited = current;
        if (m_ssid)
            edited = tarvex::hostapd::setPrimaryValue(edited, kSsidKey, *m_ssid);
        if (m_passphrase)
            edited = tarvex::hostapd::setPrimaryValue(edited, kPassphraseKey, *m_passphrase);
        // A text that is unchanged is not written back.
        if (edited != current)
            file.writeToFile(edited);
    } catch (const std::exception& e) {
        // A lock, read or write failure, or a value that setPrimaryValue refuses, is logged with
        // the path only. It gives -1, and sync is then skipped.
        Logger::log(level::err, "Can't save '%s': %s", m_path.c_str(), e.what());
        return -1;
    }
    ::sync();
    return 0;
}

std::string HostapdConfigurator::ssid() const
{
    return get(kSsidKey);
}

std::string HostapdConfigurator::wpa_passphrase() const
{
    return get(kPassphraseKey);
}

bool HostapdConfigurator::ssid(const std::string& value)
{
    // An empty SSID stores the default SSID instead, just as an empty passphrase stores
    // kDefaultPassphrase.
    return set(kSsidKey, value.empty() ? tarvex::Defaults::ssid : value);
}

bool HostapdConfigurator::wpa_passphrase(const std::string& value)
{
    return set(kPassphraseKey, value.empty() ? std::string(kDefaultPassphrase) : value);
}

bool HostapdConfigurator::set(const char* key, const std::string& value)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A line break or NUL would end the hostapd line early. setPrimaryValue would also throw on it
    // during save.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // The value itself is not logged: it may be the passphrase.
        Logger::log(level::err, "Refused %s for '%s': it holds a line break or NUL", key, m_path.c_str());
        return false;
    }
    // Only the two keys reach this method, so any key other than the SSID key updates the
    // remembered passphrase that save writes.
    m_document[""][key] = value;
    (std::strcmp(key, kSsidKey) == 0 ? m_ssid : m_passphrase) = value;
    return true;
}

std::string HostapdConfigurator::get(const char* key) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Keys outside any [section] are stored under the empty section name. A missing section or key
    // gives an empty string.
    const nlohmann::json section = m_document.value("", nlohmann::json());
    return section.value(key, std::string());
}
