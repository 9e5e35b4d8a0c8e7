#include "process_hooks.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "tarvex/globals.h"
#include "tarvex/logger.h"

namespace uplink {

void handle_stop_signal(int signal)
{
    if (signal == SIGTERM || signal == SIGINT)
        tarvex::Globals::m_threads_started.store(false);
}

void log_hook(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::vector<char> text(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);

    // The log mutex is not recursive: the text goes to the back end directly,
    // never through Logger::log.
    std::lock_guard<std::mutex> guard(tarvex::Logger::_mutex);
    if (tarvex::Logger::_ilogger)
        tarvex::Logger::format_and_log(static_cast<tarvex::level>(level), "%s", text.data());
    else
        std::fprintf(stderr, "[FALLBACK] %s\n", text.data());
}

}  // namespace uplink
