#include "impl/usrsctp_stack.hpp"

#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "impl/glib_loop.hpp"

namespace rtc::impl {
namespace {

std::mutex g_sctpMutex;
std::unordered_map<std::uintptr_t, std::weak_ptr<SctpTransport>> g_sctpTransports;
std::uintptr_t g_nextToken = 1;

bool anySctpAssociation()
{
    std::lock_guard lock(g_sctpMutex);
    return !g_sctpTransports.empty();
}

// usrsctp without threads of its own: its timers run on the loop thread, like
// its input and every send, so no two of its calls for one association race.
// Its clock ticks every 10 ms while SCTP packets come or go (delayed
// acknowledgements after 200 ms and retransmissions want that), and for a
// second after the last one. An association that is quiet (a viewer with no
// telemetry, the usual case in a video stream) has at most its retransmission
// timer (at least a second) and heartbeats (30 s) running: 100 ms is fine
// enough for those, and spares a hundred wake-ups a second on the loop
// thread, which cost more than the media they sit beside on a virtual
// machine. Without associations, once a second: a process whose viewers have
// gone must not wake for nothing; the slow tick still finishes what closed
// associations leave behind.
constexpr unsigned kSctpBusyTickMs = 10;
constexpr unsigned kSctpQuietTickMs = 100;
constexpr unsigned kSctpIdleTickMs = 1000;
constexpr auto kSctpBusyAfterActivity = std::chrono::seconds(1);
std::mutex g_sctpClockMutex;
GSource* g_sctpClock = nullptr;
unsigned g_sctpClockInterval = 0;
std::chrono::steady_clock::time_point g_sctpLastTick;
// When an SCTP packet last came in or went out (steady clock ticks).
std::atomic<std::chrono::steady_clock::rep> g_sctpLastActivity{0};

bool sctpTick();

// Replaces the clock's source by one of `intervalMs`; g_sctpClockMutex held.
void setSctpClock(unsigned intervalMs)
{
    if (g_sctpClockInterval == intervalMs)
        return;
    if (g_sctpClock) {
        g_source_destroy(g_sctpClock);
        g_source_unref(g_sctpClock);
    }
    g_sctpClockInterval = intervalMs;
    g_sctpClock = startTimer(intervalMs, sctpTick);
}

// The interval the clock wants now.
unsigned wantedSctpTick()
{
    if (!anySctpAssociation())
        return kSctpIdleTickMs;
    const std::chrono::steady_clock::time_point last(
        std::chrono::steady_clock::duration(g_sctpLastActivity.load(std::memory_order_relaxed)));
    return std::chrono::steady_clock::now() - last < kSctpBusyAfterActivity ? kSctpBusyTickMs : kSctpQuietTickMs;
}

bool sctpTick()
{
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_sctpLastTick);
    if (elapsed.count() > 0) {
        g_sctpLastTick += elapsed;
        usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
    }
    const unsigned wanted = wantedSctpTick();
    std::lock_guard lock(g_sctpClockMutex);
    if (wanted == g_sctpClockInterval)
        return true;
    setSctpClock(wanted);  // this source is destroyed in it
    return false;
}

}  // namespace

void noteSctpActivity()
{
    g_sctpLastActivity.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard lock(g_sctpClockMutex);
    setSctpClock(kSctpBusyTickMs);
}

void initUsrsctp(SctpOutput output)
{
    static const bool done = [output] {
        usrsctp_init_nothreads(0, output, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_pr_enable(1);
        g_sctpLastTick = std::chrono::steady_clock::now();
        std::lock_guard lock(g_sctpClockMutex);
        setSctpClock(kSctpIdleTickMs);
        return true;
    }();
    (void)done;
}

std::uintptr_t registerAssociation(std::weak_ptr<SctpTransport> transport)
{
    std::lock_guard lock(g_sctpMutex);
    const std::uintptr_t token = g_nextToken++;
    g_sctpTransports[token] = std::move(transport);
    return token;
}

void deregisterAssociation(std::uintptr_t token)
{
    std::lock_guard lock(g_sctpMutex);
    g_sctpTransports.erase(token);
}

std::shared_ptr<SctpTransport> associationOf(std::uintptr_t token)
{
    std::lock_guard lock(g_sctpMutex);
    auto it = g_sctpTransports.find(token);
    return it == g_sctpTransports.end() ? nullptr : it->second.lock();
}

}  // namespace rtc::impl
