#pragma once
// Types shared by the whole rtc layer: message payloads, the thread-safe
// callback holder and the log hook.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<byte>;
using string = std::string;
using message_variant = std::variant<binary, string>;

// A callback slot that may be set, cleared and called from any thread. A call
// holds the slot's recursive lock, so replacing the callback waits for a call
// in progress (unless the callback replaces itself).
template <typename... Args>
class synchronized_callback {
public:
    using function = std::function<void(Args...)>;

    synchronized_callback() = default;
    synchronized_callback(function f) : m_function(std::move(f)) {}
    synchronized_callback(const synchronized_callback&) = delete;
    synchronized_callback& operator=(const synchronized_callback&) = delete;

    synchronized_callback& operator=(function f)
    {
        std::lock_guard lock(m_mutex);
        m_function = std::move(f);
        return *this;
    }

    // True when a callback was set and called.
    bool operator()(Args... args) const
    {
        std::lock_guard lock(m_mutex);
        if (!m_function)
            return false;
        m_function(std::forward<Args>(args)...);
        return true;
    }

    explicit operator bool() const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<bool>(m_function);
    }

    void reset() { *this = nullptr; }

private:
    mutable std::recursive_mutex m_mutex;
    function m_function;
};

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Sends the layer's own messages up to `level` to `callback` (none when the
// callback is empty, the default).
void InitLogger(LogLevel level, LogCallback callback = nullptr);

}  // namespace rtc
