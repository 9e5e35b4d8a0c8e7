#pragma once
// The stream description the restreamer makes ffmpeg write, read again for
// every new viewer. A read that fails, or finds no video section, keeps what
// the last good read gave: a viewer arriving while ffmpeg rewrites the file
// still gets tracks.

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class SdpSession final {
public:
    // `path` is kept by reference, so the program-wide session can be made
    // before the library's default paths are; it must outlive the session.
    explicit SdpSession(const std::string& path);

    // Reads and parses the file and picks its video section; true when the
    // file was read and parsed.
    bool load();

    bool hasVideo() const;
    std::optional<nlohmann::json> videoSection() const;
    std::optional<nlohmann::json> description() const;
    std::string text() const;
    const std::string& path() const { return m_path; }

private:
    // The read-and-parse step of load() (its name prefixes its log lines).
    bool createPeerConnection();
    void extractVideoSection();

    const std::string& m_path;
    mutable std::mutex m_mutex;
    std::optional<nlohmann::json> m_description;
    std::optional<nlohmann::json> m_videoSection;
    std::string m_text;
};
