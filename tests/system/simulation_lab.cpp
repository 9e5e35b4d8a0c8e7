#include "simulation_lab.h"

#include "child_process.h"
#include "marked_processes.h"
#include "wait_until.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::string link(const std::string& path)
{
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

const char* const kNamespaces[] = {"mnt", "net", "pid"};

// The device and inode of the file behind a loop device, while one is bound.
std::optional<std::pair<uint64_t, uint64_t>> loopBacking(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    loop_info64 info{};
    const bool bound = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    ::close(fd);
    if (!bound)
        return std::nullopt;
    return std::make_pair(static_cast<uint64_t>(info.lo_device), static_cast<uint64_t>(info.lo_inode));
}

// Field `number` of the process's stat (from 3, after its name), "" once
// it is gone.
std::string statField(const std::string& pid, int number)
{
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const auto end = stat.rfind(')');
    if (end == std::string::npos)
        return "";
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int i = 3; i <= number && fields >> field; ++i) {
    }
    return field;
}

// The process's start time, "" once it is gone.
std::string startTime(const std::string& pid)
{
    return statField(pid, 22);
}

// What tells a process left behind: its state, parent and command line.
std::string described(const std::string& pid)
{
    std::string command = readFile("/proc/" + pid + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    return "state " + statField(pid, 3) + ", parent " + statField(pid, 4) + ": " + command;
}

std::vector<std::string> runArgv(const std::string& mark, const std::vector<std::string>& options,
                                 const RunSetup& setup)
{
    std::vector<std::string> argv{"/usr/bin/env", "TARVEX_RUN_MARK=" + mark};
    if (setup.source.empty())
        argv.push_back("TARVEX_RUN_BUILD=" TARVEX_BUILD_DIR);
#ifdef TARVEX_SANITIZER_RUNTIME
    argv.push_back("TARVEX_RUN_SANITIZER_RUNTIME=" TARVEX_SANITIZER_RUNTIME);
#endif
    if (!setup.root.empty())
        argv.push_back("TARVEX_RUN_ROOT=" + setup.root);
    argv.insert(argv.end(), setup.environment.begin(), setup.environment.end());
    const std::string source = setup.source.empty() ? TARVEX_SOURCE_DIR : setup.source;
    argv.insert(argv.end(),
                {"/bin/bash", "-c", "cd '" + source + "' && exec bash scripts/run.sh \"$@\" 2>&1", "run.sh"});
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// The root folder's path up to its XXXXXX: what each of them starts with.
std::string rootPrefix(const std::string& root)
{
    const std::string path = root.empty() ? "/tmp/tarvex-simulation.XXXXXX" : root;
    return path.substr(0, path.find_last_not_of('X') + 1);
}

// The folder the options give with --out: each case's run starts from an
// output folder that holds nothing of an earlier run (a case run again in
// the same tree must not read the last run's logs before its own run has
// cleared them). A folder another run still writes (it holds its lock) is
// left as it is: that run refuses it.
const std::vector<std::string>& withFreshOutput(const std::vector<std::string>& options)
{
    std::string out;
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--out" && i + 1 < options.size())
            out = options[i + 1];
        else if (options[i].rfind("--out=", 0) == 0)
            out = options[i].substr(6);
    }
    if (out.empty())
        return options;
    const int lock = ::open((out + "/run.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        return options;
    }
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    if (lock >= 0)
        ::close(lock);
    return options;
}

std::string newMark()
{
    static std::atomic<int> count{0};
    return std::to_string(getpid()) + "-" + std::to_string(count++);
}

}  // namespace

SimulationRun::SimulationRun(const std::vector<std::string>& options, RunSetup setup)
    : m_mark(newMark()), m_root(rootPrefix(setup.root)), m_process(runArgv(m_mark, withFreshOutput(options), setup))
{
}

bool SimulationRun::readUntil(const std::string& text, std::chrono::seconds timeout)
{
    return readUntil([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
}

bool SimulationRun::readUntil(const std::function<bool(const std::string&)>& wanted, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = m_process.readLine(left);
        if (!line)
            return false;
        m_output += *line + "\n";
        if (wanted(*line))
            return true;
    }
    return false;
}

void SimulationRun::readFor(std::chrono::seconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now())
        if (auto line = m_process.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))
            m_output += *line + "\n";
        else if (m_process.outputEnded())
            std::this_thread::sleep_until(deadline);
}

int SimulationRun::finish(std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_process.outputEnded() && std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (auto line = m_process.readLine(left))
            m_output += *line + "\n";
    }
    return m_process.wait(std::chrono::seconds(5));
}

int SimulationRun::finish(std::chrono::seconds timeout, std::vector<std::string>& leftAtExit)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_process.wait(std::chrono::milliseconds(0)) < 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        if (auto line = m_process.readLine(std::chrono::milliseconds(50)))
            m_output += *line + "\n";
        else if (m_process.outputEnded())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A loop device is let go by the kernel after the last mount of it,
    // not with the processes: waitForNothingLeft() sees to it.
    leftAtExit.clear();
    for (auto& left : leftovers())
        if (left.rfind("loop device ", 0) != 0)
            leftAtExit.push_back(std::move(left));
    return finish(std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()));
}

void SimulationRun::signalGroup(int sig)
{
    ::kill(-m_process.pid(), sig);
}

void SimulationRun::signalScript(int sig)
{
    ::kill(m_process.pid(), sig);
}

bool SimulationRun::signalSandbox(int sig)
{
    for (const auto& process : processes()) {
        const auto space = process.find(' ');
        const std::string pid = process.substr(0, space);
        if (process.substr(space + 1) == "tarvex-sandbox" && statField(pid, 4) == std::to_string(m_process.pid()))
            return ::kill(std::stoi(pid), sig) == 0;
    }
    return false;
}

std::vector<std::string> SimulationRun::processes() const
{
    return processesMarked("TARVEX_RUN_MARK=" + m_mark);
}

void SimulationRun::noteNamespacesAndLoops()
{
    std::set<std::string> namespaces;
    for (const auto& process : processes()) {
        const std::string pid = process.substr(0, process.find(' '));
        for (const char* kind : kNamespaces) {
            const std::string ns = link("/proc/" + pid + "/ns/" + kind);
            if (!ns.empty() && ns != link(std::string("/proc/self/ns/") + kind))
                namespaces.insert(ns);
        }
        std::istringstream mounts(readFile("/proc/" + pid + "/mounts"));
        for (std::string device, rest; mounts >> device && std::getline(mounts, rest);)
            if (device.rfind("/dev/loop", 0) == 0)
                if (const auto backing = loopBacking(device))
                    m_loops[device] = *backing;
    }
    // Every process in them now, by pid and start time: a namespace's
    // number is given again once it is gone. One that ends between the two
    // reads has no start time left, and a gone process never gets one back:
    // it is no member.
    for (const auto& pid : testsupport::processIds())
        for (const char* kind : kNamespaces)
            if (namespaces.count(link("/proc/" + pid + "/ns/" + kind))) {
                if (const std::string started = startTime(pid); !started.empty())
                    m_members.emplace(pid + " " + started, kind);
                break;
            }
}

std::vector<std::string> SimulationRun::leftovers() const
{
    std::vector<std::string> left = processes();
    for (const auto& [member, kind] : m_members) {
        const std::string pid = member.substr(0, member.find(' '));
        if (pid + " " + startTime(pid) == member)
            left.push_back("process " + pid + " of the run's " + kind + " namespace (" + described(pid) + ")");
    }
    // Loop devices are the machine's: another test may bind the same number
    // meanwhile, so only the same backing file counts.
    for (const auto& [loop, backing] : m_loops)
        if (loopBacking(loop) == backing)
            left.push_back("loop device " + loop + " still bound");
    std::istringstream mounts(readFile("/proc/self/mounts"));
    for (std::string line; std::getline(mounts, line);)
        if (line.find(m_root.substr(m_root.rfind('/') + 1)) != std::string::npos)
            left.push_back("mount " + line);
    glob_t folders{};
    if (::glob((m_root + "*").c_str(), 0, nullptr, &folders) == 0)
        for (size_t i = 0; i < folders.gl_pathc; ++i)
            left.push_back(std::string("folder ") + folders.gl_pathv[i]);
    ::globfree(&folders);
    return left;
}

std::vector<std::string> SimulationRun::waitForNothingLeft(std::chrono::seconds timeout) const
{
    std::vector<std::string> left;
    testsupport::waitUntil([&] { return (left = leftovers()).empty(); }, timeout, std::chrono::milliseconds(200));
    return left;
}

std::string exitCodeShown(const std::string& output, const std::string& program)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, exit, code, value;
        if (words >> name >> exit >> code >> value && name == program && exit == "exit" && code == "code")
            return value;
    }
    return "";
}

std::string summaryLine(const std::string& output, const std::string& what)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.find(what + ":") != std::string::npos && (line.rfind("  ok ", 0) == 0 || line.rfind("  MISSING ", 0) == 0))
            return line;
    return "";
}

}  // namespace testsupport
