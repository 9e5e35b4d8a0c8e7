/*
 * Reads an SDP file on load and keeps its raw text, its sdptransform parse as JSON, and the first
 * media entry of type video. load holds m_mutex through reading, parsing and extraction. Each
 * accessor takes the same mutex and returns a copy, so no reader sees a load in progress.
 */
#include "sdp_session.h"

#include <fstream>
#include <sstream>

#include "sdptransform.hpp"
#include "streamer_globals.h"
#include "tarvex/defaults.h"
#include "tarvex/logger.h"

using tarvex::level;
using tarvex::Logger;

SdpSession::SdpSession(const std::string& path) : m_path(path) {}

bool SdpSession::load()
{
    std::lock_guard lock(m_mutex);
    // On failure nothing is extracted, and m_description keeps any earlier value.
    if (!createPeerConnection())
        return false;
    extractVideoSection();
    Logger::log(level::debug, "SdpSession created: %s", m_description->dump(4).c_str());
    return true;
}

bool SdpSession::createPeerConnection()
{
    std::ifstream file(m_path, std::ios::binary);
    if (!file) {
        Logger::log(level::err, "createPeerConnection: Cannot open file '%s'", m_path.c_str());
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    // The text is replaced before parsing, so after a failed parse the new text sits beside the
    // old description.
    m_text = content.str();
    try {
        nlohmann::json parsed = sdptransform::parse(m_text);
        // Dumped before the move, because parsed no longer holds the tree afterwards.
        const std::string dumped = parsed.dump(4);
        m_description = std::move(parsed);
        Logger::log(level::debug, "createPeerConnection: %s", dumped.c_str());
        return true;
    } catch (const std::exception& e) {
        Logger::log(level::err, "Failed to parse SDP file '%s': %s", m_path.c_str(), e.what());
        return false;
    }
}

void SdpSession::extractVideoSection()
{
    // An absent, non-object or media-less description leaves m_videoSection as it was, including a
    // section from an earlier load.
    if (!m_description || !m_description->is_object() || !m_description->contains("media"))
        return;
    const nlohmann::json& media = (*m_description)["media"];
    if (!media.is_structured())
        return;
    // media may be an array or an object; iteration covers both, and only the first entry whose
    // type is the string "video" is kept.
    for (const auto& entry : media) {
        if (entry.is_object() && entry.contains("type") && entry["type"].is_string() && entry["type"] == "video") {
            m_videoSection = entry;
            return;
        }
    }
}

bool SdpSession::hasVideo() const
{
    std::lock_guard lock(m_mutex);
    return m_videoSection.has_value();
}

std::optional<nlohmann::json> SdpSession::videoSection() const
{
    std::lock_guard lock(m_mutex);
    return m_videoSection;
}

std::optional<nlohmann::json> SdpSession::description() const
{
    std::lock_guard lock(m_mutex);
    return m_description;
}

std::string SdpSession::text() const
{
    std::lock_guard lock(m_mutex);
    return m_text;
}

// Global session on the default SDP path; nothing is read until load() is called.
SdpSession sdpSession(tarvex::Defaults::rtsp_sdp_file);
