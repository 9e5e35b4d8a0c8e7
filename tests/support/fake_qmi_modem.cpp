#include "fake_qmi_modem.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

std::string peerBinary()
{
    return std::string(TARVEX_TEST_BINARY_DIR) + "/peers/qmi-modem/tarvex-fake-qmi-modem";
}

}  // namespace

FakeQmiModem::FakeQmiModem(const nlohmann::json& scenario)
{
    static std::atomic<int> serial{0};
    const std::string stem = "/tmp/fake-qmi-modem-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    m_scenarioPath = stem + ".json";
    m_logPath = stem + ".log";
    std::ofstream(m_scenarioPath) << scenario.dump();

    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const std::string binary = peerBinary();
    std::vector<std::string> args{binary, "--scenario", m_scenarioPath, "--log", m_logPath};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + binary);
    }
    // The first line is the device path.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        m_device += c;
    close(out[0]);
    if (m_device.empty())
        throw std::runtime_error("the fake modem gave no device path");
    mkdir("/sys/class/smdpkt", 0755);
    m_sysEntry = "/sys/class/smdpkt/" + m_device.substr(m_device.rfind('/') + 1);
    if (mkdir(m_sysEntry.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + m_sysEntry + " (does the sandbox give a tmpfs over /sys/class?)");
}

FakeQmiModem::~FakeQmiModem()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    rmdir(m_sysEntry.c_str());
    std::remove(m_scenarioPath.c_str());
    std::remove(m_logPath.c_str());
}

std::vector<nlohmann::json> FakeQmiModem::requests(const std::string& name) const
{
    std::vector<nlohmann::json> found;
    std::ifstream in(m_logPath);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded())
            continue;
        if (name.empty() || j["service"].get<std::string>() + "." + j["message"].get<std::string>() == name)
            found.push_back(j);
    }
    return found;
}

}  // namespace testsupport
