#pragma once
// The read-only constants of the device, "/opt/tarvex/constants.json": the
// server URL. The file is never written.

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvex/configurator.h"

class ParametersConstants : public ConfiguratorI {
public:
    // {"serverUrl": ...}: completes a file without a usable "serverUrl" and
    // stands in for a file that is missing or does not parse.
    static const nlohmann::json defaultConstants;

    ParametersConstants(const std::string& path, bool noInit);
    ~ParametersConstants() override;

    // Reloads the file. -1 (logged) when it is missing or does not parse, or
    // its "serverUrl" is not a text; the defaults then fill in.
    int init() override;
    // Does nothing: the constants are never written.
    int save() override;

    // The file's "serverUrl", or the built-in one when the file has none that
    // is usable (or was never loaded).
    std::string serverUrl() const;

private:
    std::string m_path;
    nlohmann::json m_document;
    mutable std::mutex m_mutex;
};
