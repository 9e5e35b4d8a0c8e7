// Loading INI files from disk; the parsing itself stays free of I/O.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarvex/ini_document.h"
#include "tarvex/logger.h"
#include "tarvex/whole_file.h"

using tarvex::Logger;
using tarvex::level;

namespace tarvex::ini {

// Reads the file and overlays its sections on document. Each section the file has is replaced
// whole, and the others are kept; a non-object document is reset first. On a read failure, errno
// is saved before printf can change it, and document is left unchanged.
bool loadInto(const std::string& path, nlohmann::json& document)
{
    std::string text;
    if (!tarvex::readWholeFile(path, text)) {
        const int error = errno;
        std::printf("Can't load '%s'\n", path.c_str());
        Logger::log(level::warn, "Can't load '%s': %s", path.c_str(), std::strerror(error));
        return false;
    }
    const nlohmann::json loaded = parseDocument(text);
    if (!document.is_object())
        document = nlohmann::json::object();
    for (const auto& [section, keys] : loaded.items())
        document[section] = keys;
    return true;
}

}  // namespace tarvex::ini
