/*
 * Holds the process-wide log hook and level: InitLogger replaces both under a mutex, and logText
 * copies the hook's pointer under that mutex and calls it unlocked, so a hook that logs or runs
 * long holds no lock.
 */
#include "impl/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace rtc {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::None)};
std::mutex g_mutex;
std::shared_ptr<LogCallback> g_callback;

}  // namespace

void InitLogger(LogLevel level, LogCallback callback)
{
    std::lock_guard lock(g_mutex);
    g_callback = callback ? std::make_shared<LogCallback>(std::move(callback)) : nullptr;
    // With no hook the level falls to None, so logEnabled refuses every level.
    g_level = g_callback ? static_cast<int>(level) : static_cast<int>(LogLevel::None);
}

namespace impl {

bool logEnabled(LogLevel level)
{
    return level != LogLevel::None && static_cast<int>(level) <= g_level.load();
}

void logText(LogLevel level, const std::string& text)
{
    std::shared_ptr<LogCallback> callback;
    {
        std::lock_guard lock(g_mutex);
        callback = g_callback;
    }
    if (!callback)
        return;
    try {
        (*callback)(level, text);
    } catch (...) {
        // A failing log hook must not take the network threads down.
    }
}

}  // namespace impl
}  // namespace rtc
