#include "process_hooks.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/text_format.h"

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
    const auto text = tarvex::vformat(format, args);
    va_end(args);
    if (!text)
        return;

    // The log mutex is not recursive: the text goes to the back end directly,
    // never through Logger::log.
    std::lock_guard<std::mutex> guard(tarvex::Logger::_mutex);
    if (tarvex::Logger::_ilogger)
        tarvex::Logger::format_and_log(static_cast<tarvex::level>(level), "%s", text->c_str());
    else
        std::fprintf(stderr, "[FALLBACK] %s\n", text->c_str());
}

}  // namespace uplink
