#include "tarvex/parameters_constants.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tarvex/logger.h"
#include "tarvex/whole_file.h"

using nlohmann::json;
using tarvex::Logger;
using tarvex::level;


ParametersConstants::ParametersConstants(const std::string& path, bool noInit) : m_path(path)
{
    if (!noInit)
        init();
}

ParametersConstants::~ParametersConstants() = default;

int ParametersConstants::init()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // A missing or unreadable file parses like an empty one and fails.
        std::string text;
        tarvex::readWholeFile(m_path, text);
        m_document = json::parse(text);
    } catch (const json::parse_error& e) {
        Logger::log(level::err, "parse param error at byte: %u", static_cast<unsigned>(e.byte));
        // Every program needs a server URL: without a usable file the
        // built-in one stands in.
        if (m_document.is_null())
            m_document = defaultConstants;
        return -1;
    }
    if (!m_document.is_object() || m_document.empty() || !m_document.contains("serverUrl")) {
        m_document.merge_patch(defaultConstants);
        return 0;
    }
    if (!m_document["serverUrl"].is_string()) {
        Logger::log(level::err, "Constants error: \"serverUrl\" in %s is a JSON %s, using the default",
                    m_path.c_str(), m_document["serverUrl"].type_name());
        m_document.merge_patch(defaultConstants);
        return -1;
    }
    Logger::log(level::info, "Find all constants params success");
    return 0;
}

int ParametersConstants::save()
{
    return 0;
}

std::string ParametersConstants::serverUrl() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // init() leaves a text here; only a store that never loaded lacks it.
    if (m_document.is_object()) {
        const auto it = m_document.find("serverUrl");
        if (it != m_document.end() && it->is_string())
            return it->get<std::string>();
    }
    return defaultConstants.at("serverUrl").get<std::string>();
}
