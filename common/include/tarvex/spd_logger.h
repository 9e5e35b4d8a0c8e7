#pragma once
#include <memory>
#include <string>

#include "tarvex/logger.h"

namespace spdlog {
class logger;
namespace level {
enum level_enum : int;
}
}  // namespace spdlog

namespace tarvex {

// Coloured standard output plus a rotating log file, through spdlog.
class SpdLogger final : public LoggerI {
public:
    // The file size is given in KiB; it is clamped to what spdlog accepts
    // (at least 1 KiB, 1 to 200000 files) rather than failing at start-up.
    SpdLogger(const std::string& name, const std::string& file_path, unsigned max_size_kib, unsigned max_files);
    ~SpdLogger() override;

    void log(level lvl, const char* text) override;
    void set_level(level lvl) override;
    void flush() override;
    void enable_backtrace(int count) override;
    void dump_backtrace() override;

    // 0..6 map to the same number, anything else to 7 (below every line).
    static spdlog::level::level_enum to_spdlog_level(level lvl);
    static level from_spdlog_level(spdlog::level::level_enum lvl);

private:
    std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace tarvex
