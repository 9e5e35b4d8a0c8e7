#include "process_exit.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "tarvex/globals.h"
#include "tarvex/logger.h"
#include "tarvex/shared_records.h"

namespace process_exit {
namespace {

std::atomic<int> g_code{0};
std::function<void()> g_on_stop;

void onSegfault(int)
{
    static const char line[] = "Exit with code: Segmentation fault(11)\n";
    ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
    (void)ignored;
    _exit(SIGSEGV);
}

void watch(sigset_t set)
{
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        if (request(signal) && g_on_stop)
            g_on_stop();
    }
}

}  // namespace

void install(std::function<void()> on_stop)
{
    g_on_stop = std::move(on_stop);

    struct sigaction segv {};
    segv.sa_handler = onSegfault;
    sigemptyset(&segv.sa_mask);
    sigaction(SIGSEGV, &segv, nullptr);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watch, set).detach();
}

bool request(int code)
{
    int none = 0;
    if (!g_code.compare_exchange_strong(none, code))
        return false;
    const int error = errno;
    tarvex::Logger::log(tarvex::level::warn, "Exit with code: %s(%i)", std::strerror(error), code);
    tarvex::SharedExternalModule::updateStateStr("Halted...");
    tarvex::Globals::m_threads_started = false;
    return true;
}

int requested()
{
    return g_code.load();
}

}  // namespace process_exit
