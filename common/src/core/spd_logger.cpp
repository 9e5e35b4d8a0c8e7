#include "tarvex/spd_logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace tarvex {

namespace {
constexpr uint64_t kMinFileSize = 1024;
constexpr unsigned kMaxFiles = 200000;  // spdlog refuses more
}  // namespace

SpdLogger::SpdLogger(const std::string& name, const std::string& file_path, unsigned max_size_kib,
                     unsigned max_files)
{
    // KiB x 1024 overflows 32 bits from 4 GiB on; spdlog throws on a size of
    // 0 or too many files, which would stop the program before it starts.
    uint64_t bytes = std::max<uint64_t>(uint64_t{max_size_kib} * 1024, kMinFileSize);
    bytes = std::min<uint64_t>(bytes, SIZE_MAX);
    const size_t files = std::clamp<unsigned>(max_files, 1, kMaxFiles);

    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    // spdlog opens the file (again at every rotation) without close-on-exec;
    // set it at once, so the commands the library runs do not inherit it.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
        ::fcntl(::fileno(stream), F_SETFD, FD_CLOEXEC);
    };
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_path, static_cast<size_t>(bytes), files,
                                                                       false, handlers);
    m_logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{console, file});
    spdlog::initialize_logger(m_logger);
}

// At process exit spdlog's registry and console mutex are already gone when
// the library's logger slot is destroyed, so this touches neither: the file
// sink flushes as it closes.
SpdLogger::~SpdLogger() = default;

void SpdLogger::log(level lvl, const char* text)
{
    m_logger->log(to_spdlog_level(lvl), spdlog::string_view_t(text, std::strlen(text)));
}

void SpdLogger::set_level(level lvl)
{
    m_logger->set_level(to_spdlog_level(lvl));
}

void SpdLogger::flush()
{
    m_logger->flush();
}

void SpdLogger::enable_backtrace(int count)
{
    m_logger->enable_backtrace(static_cast<size_t>(count));
}

void SpdLogger::dump_backtrace()
{
    m_logger->dump_backtrace();
}

spdlog::level::level_enum SpdLogger::to_spdlog_level(level lvl)
{
    const int v = static_cast<int>(lvl);
    return static_cast<spdlog::level::level_enum>(v >= 0 && v <= 6 ? v : 7);
}

level SpdLogger::from_spdlog_level(spdlog::level::level_enum lvl)
{
    const int v = static_cast<int>(lvl);
    return static_cast<level>(v >= 0 && v <= 6 ? v : 7);
}

}  // namespace tarvex
