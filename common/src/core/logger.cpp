#include "tarvex/logger.h"

#include "tarvex/command_runner.h"
#include "tarvex/defaults.h"
#include "tarvex/spd_logger.h"
#include "tarvex/std_logger.h"

namespace tarvex {

void Logger::init(const std::string& name, const std::string& file_path, LoggerType type, level lvl,
                  unsigned max_size_kib, unsigned max_files)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (type == LoggerType::Spd) {
        // Constructed before the swap: if spdlog throws, the old back end stays.
        std::unique_ptr<LoggerI> fresh = std::make_unique<SpdLogger>(name, file_path, max_size_kib, max_files);
        _ilogger.swap(fresh);
        _ilogger->set_level(lvl);
        _ilogger->enable_backtrace(10);
    } else {
        std::unique_ptr<LoggerI> fresh = std::make_unique<StdLogger>();
        _ilogger.swap(fresh);
    }
}

void Logger::init_cleanup(const std::string& name, const std::string& dir, LoggerType type, level lvl,
                          unsigned max_size_kib, unsigned max_files)
{
    const std::string directory = dir.empty() ? Defaults::log_path : dir;
    const std::string file_path = directory + "/" + name + ".log";
    if (lvl == level::off) {
        // The glob stays outside the quotes so the shell expands it to the
        // current file and every rotated one (<name>.1.log, ...).
        const std::string prefix = shell_quote(directory + "/" + name);
        execute_command_format("rm -rf -- %s.*log", prefix.c_str());
    }
    init(name, file_path, type, lvl, max_size_kib, max_files);
}

void Logger::flush()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_ilogger)
        _ilogger->flush();
}

void Logger::dump_backtrace()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_ilogger)
        _ilogger->dump_backtrace();
}

}  // namespace tarvex
