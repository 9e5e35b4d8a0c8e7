#pragma once
// Installs a recording back end into tarvex::Logger for the life of the
// object, so tests can check what was logged and at which level.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/logger.h"

namespace testsupport {

struct LogLine {
    tarvex::level lvl;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<LogLine> lines() const;
    std::vector<std::string> texts() const;
    // True when some line at `lvl` contains `fragment`.
    bool contains(tarvex::level lvl, const std::string& fragment) const;
    bool contains(const std::string& fragment) const;
    void clear();

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<LogLine> lines;
    };
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<tarvex::LoggerI> m_previous;
};

}  // namespace testsupport
