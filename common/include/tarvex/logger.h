#pragma once
// The one logging facade of the system: printf-style lines at spdlog's levels,
// written by one installed back end, or to stderr as "[FALLBACK] " lines
// while none is installed (the library logs before any program's main()).

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tarvex {

// spdlog's numbering; `off` is a threshold only.
enum class level : int { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5, off = 6 };

// 1 selects SpdLogger; every other value selects StdLogger.
enum class LoggerType : int { Std = 0, Spd = 1 };

class LoggerI {
public:
    virtual ~LoggerI() = default;
    virtual void log(level lvl, const char* text) = 0;
    virtual void set_level(level) {}
    virtual void flush() = 0;
    virtual void enable_backtrace(int) {}
    virtual void dump_backtrace() {}
};

class Logger {
public:
    static constexpr std::size_t kBufferSize = 4096;
    static constexpr const char* kFormatError = "Log message formatting error - message too long or invalid";

    // Installs a back end: SpdLogger (console + rotating file) for type Spd,
    // StdLogger for anything else. The previous back end is deleted after the
    // new one is in place.
    static void init(const std::string& name, const std::string& file_path, LoggerType type, level lvl,
                     unsigned max_size_kib, unsigned max_files);

    // Log file is <dir or /opt/tarvex>/<name>.log; level `off` first removes
    // the program's old log files.
    static void init_cleanup(const std::string& name, const std::string& dir, LoggerType type, level lvl,
                             unsigned max_size_kib, unsigned max_files);

    template <typename... Args>
    static void log(level lvl, const char* fmt, Args&&... args)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_ilogger)
            format_and_log(lvl, fmt, std::forward<Args>(args)...);
        else
            fallback_log(fmt, std::forward<Args>(args)...);
    }

    static void flush();
    static void dump_backtrace();

    // Called by log() with _mutex held and a back end installed.
    template <typename... Args>
    static void format_and_log(level lvl, const char* fmt, Args&&... args)
    {
        char buf[kBufferSize] = {};
        if (format(buf, fmt, std::forward<Args>(args)...))
            _ilogger->log(lvl, buf);
        else
            _ilogger->log(lvl, kFormatError);
    }

    // Called by log() with _mutex held while no back end is installed.
    template <typename... Args>
    static void fallback_log(const char* fmt, Args&&... args)
    {
        char buf[kBufferSize] = {};
        if (format(buf, fmt, std::forward<Args>(args)...))
            std::fprintf(stderr, "[FALLBACK] %s\n", buf);
        else
            std::fputs("[FALLBACK] Log message formatting error\n", stderr);
    }

    static std::mutex _mutex;
    static std::unique_ptr<LoggerI> _ilogger;

private:
    // True when the text is 1 to 4095 characters: an empty, over-long or
    // unencodable text is never logged as it stands.
    template <typename... Args>
    static bool format(char (&buf)[kBufferSize], const char* fmt, Args&&... args)
    {
        int n;
        if constexpr (sizeof...(Args) == 0)
            n = std::snprintf(buf, kBufferSize, "%s", fmt);
        else
            n = std::snprintf(buf, kBufferSize, fmt, std::forward<Args>(args)...);
        return static_cast<unsigned>(n - 1) < kBufferSize - 1;
    }
};

}  // namespace tarvex
