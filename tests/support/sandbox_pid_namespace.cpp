#include "sandbox_pid_namespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sandbox {

namespace {

// Time the program gets to stop by itself before the whole namespace is
// killed. Every stop signal asks for the same orderly stop, which the
// program bounds itself: the simulation's lasts about 40 s at most, on a
// loaded machine with every program slow to end (three init scripts'
// stops one after another, at about 8 s each, the rest alongside; then
// the peers, together, and the networks). After SIGTERM or SIGHUP (a
// closed terminal, a dead caller) the grace covers that; after Ctrl-C
// (SIGINT) there is more, as a person waits. A second Ctrl-C kills at once.
constexpr int kInterruptGraceSeconds = 60;
constexpr int kStopGraceSeconds = 45;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "tarvex-sandbox: %s: %s\n", what, std::strerror(errno));
    std::_Exit(125);
}

// A failure before the supervisor exists: nobody else would remove the
// root folder the caller made for the sandbox.
[[noreturn]] void failBeforeSupervising(const char* what, const std::string& rootToRemove)
{
    const int error = errno;
    if (!rootToRemove.empty())
        rmdir(rootToRemove.c_str());
    errno = error;
    fail(what);
}

sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&set, sig);
    return set;
}

bool isStopSignal(int sig)
{
    return sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
}

// The status as a shell reports it: the exit code, or 128 + the signal.
int shellStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void onSignal(int) {}

// Waits for one of the handled signals; 0 when `seconds` passed first
// (a negative `seconds` waits without limit).
int nextSignal(const sigset_t& set, int seconds)
{
    for (;;) {
        int sig = 0;
        if (seconds < 0) {
            if (sigwait(&set, &sig) == 0)
                return sig;
            continue;
        }
        const timespec limit{seconds, 0};
        sig = sigtimedwait(&set, nullptr, &limit);
        if (sig > 0)
            return sig;
        if (errno == EAGAIN)
            return 0;
    }
}

// The supervisor's loop, outside the namespace.
[[noreturn]] void supervise(pid_t init, const std::string& rootToRemove)
{
    const sigset_t set = handledSignals();
    time_t deadline = 0;
    bool interrupted = false;
    for (;;) {
        const int left = deadline ? std::max(0, static_cast<int>(deadline - time(nullptr))) : -1;
        const int sig = nextSignal(set, left);
        if (sig == 0) {
            kill(init, SIGKILL);
            deadline = 0;
        } else if (isStopSignal(sig)) {
            kill(init, sig);
            const time_t now = time(nullptr);
            time_t end = now + (sig == SIGINT ? kInterruptGraceSeconds : kStopGraceSeconds);
            if (sig == SIGINT && interrupted)
                end = now;
            interrupted = interrupted || sig == SIGINT;
            deadline = deadline ? std::min(deadline, end) : end;
        }
        int status = 0;
        if (waitpid(init, &status, WNOHANG) == init) {
            // The namespace and its mounts went with the init: the root
            // folder is an empty directory again.
            if (!rootToRemove.empty())
                rmdir(rootToRemove.c_str());
            std::exit(shellStatus(status));
        }
    }
}

}  // namespace

void enterPidNamespace(const std::string& rootToRemove)
{
    const sigset_t set = handledSignals();
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        failBeforeSupervising("sigprocmask", rootToRemove);
    // A caller that dies asks for an orderly stop; one already gone by now
    // gets it at once.
    const pid_t caller = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        failBeforeSupervising("PR_SET_PDEATHSIG", rootToRemove);
    if (getppid() != caller)
        raise(SIGTERM);
    if (unshare(CLONE_NEWPID) != 0)
        failBeforeSupervising("unshare(CLONE_NEWPID)", rootToRemove);
    // The parent lies outside the namespace (getppid() shows 0): whether it
    // still lives shows on a pipe whose writing end only it holds.
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0)
        failBeforeSupervising("pipe", rootToRemove);
    const pid_t init = fork();
    if (init < 0)
        failBeforeSupervising("fork", rootToRemove);
    if (init > 0) {
        close(alive[0]);
        supervise(init, rootToRemove);
    }
    close(alive[1]);
    pollfd parent{alive[0], POLLIN, 0};
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || poll(&parent, 1, 0) != 0)
        std::_Exit(125);
    close(alive[0]);
    // The /proc still mounted is the caller's: it names this process as the
    // caller sees it.
    char own[32] = {};
    if (readlink("/proc/self", own, sizeof own - 1) <= 0)
        fail("readlink /proc/self");
    setenv("TARVEX_SANDBOX_PID", own, 1);
}

void runAsInit(char** argv)
{
    const sigset_t set = handledSignals();
    // PID 1 gets only the signals it handles.
    struct sigaction action{};
    action.sa_handler = onSignal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaction(sig, &action, nullptr);
    const pid_t program = fork();
    if (program < 0)
        fail("fork");
    if (program == 0) {
        // A stop signal already passed on to the program may be pending
        // here: it must meet the program's own disposition, not the init's
        // handler, which would swallow it before the exec.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
            signal(sig, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        execvp(argv[0], argv);
        std::fprintf(stderr, "tarvex-sandbox: exec %s: %s\n", argv[0], std::strerror(errno));
        std::_Exit(125);
    }
    for (;;) {
        const int sig = nextSignal(set, -1);
        if (isStopSignal(sig))
            kill(program, sig);
        int status = 0;
        for (pid_t done; (done = waitpid(-1, &status, WNOHANG)) > 0;)
            if (done == program)
                std::exit(shellStatus(status));  // the kernel ends the rest
    }
}

}  // namespace sandbox
