#pragma once
// Runs a function in a forked child process, for behaviour that spans
// processes (shared memory, file locks) or that must die mid-way.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

class ChildProcess {
public:
    // Forks and runs `body` in the child; its return value is the exit code.
    explicit ChildProcess(const std::function<int()>& body);
    ~ChildProcess();  // kills and reaps a child still running

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Waits for the end; the exit code, or 128 + signal number.
    int wait();
    // The same, or -1 when the child has not ended within `timeout` (it then
    // runs on).
    int wait(std::chrono::milliseconds timeout);
    void kill(int signal);

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

// Runs `body` in a child and returns its exit code (or 128 + signal).
int runInChild(const std::function<int()>& body);

// Runs a shell command, its output shown or thrown away; a command that
// fails throws std::runtime_error naming it.
enum class CommandOutput { Shown, Discarded };
void runOrThrow(const std::string& command, CommandOutput output = CommandOutput::Discarded);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file (no atomicity: test fixtures only).
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace testsupport
