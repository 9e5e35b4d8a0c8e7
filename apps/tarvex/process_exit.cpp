#include "process_exit.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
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

int g_pipe[2] = {-1, -1};

// The main thread is inside a StartupStep.
std::atomic<bool> g_in_step{false};

// Ends the process now: the main thread is busy in a start-up command and
// cannot run the orderly exit. No destructors run, so none races that thread.
[[noreturn]] void exitDuringStartup(int code)
{
    tarvex::Logger::log(tarvex::level::warn, "Stopped during start-up: its command is left to finish");
    tarvex::Logger::flush();
    _exit(code);
}

void onStopSignal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    ssize_t ignored = ::write(g_pipe[1], &number, 1);
    (void)ignored;
    errno = saved;
}

void watch()
{
    // The handler runs on any other thread: this one must be free to read
    // the pipe whatever an interrupted read would do.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    for (;;) {
        unsigned char number = 0;
        const ssize_t got = ::read(g_pipe[0], &number, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1)
            return;
        if (!request(number))
            continue;
        if (g_in_step)
            exitDuringStartup(number);
        if (g_on_stop)
            g_on_stop();
    }
}

}  // namespace

void install(std::function<void()> on_stop)
{
    g_on_stop = std::move(on_stop);
    if (::pipe2(g_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("signal pipe: " + std::string(std::strerror(errno)));
    std::thread(watch).detach();

    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    struct sigaction segv {};
    segv.sa_handler = onSegfault;
    sigemptyset(&segv.sa_mask);
    sigaction(SIGSEGV, &segv, nullptr);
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

// The flag is raised before the code is looked at, and the watcher raises
// the code before it looks at the flag: one of the two always sees the other.
StartupStep::StartupStep()
{
    g_in_step = true;
    if (const int code = requested())
        exitDuringStartup(code);
}

StartupStep::~StartupStep()
{
    g_in_step = false;
}

}  // namespace process_exit
