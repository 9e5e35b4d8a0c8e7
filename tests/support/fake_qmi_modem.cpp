/*
 * Starts the simulated modem peer with a scenario file and a request log, learns its device path
 * from the peer's first line and makes the matching sysfs directory; the log is parsed back into
 * requests, and a new scenario can be swapped in while the peer runs. The destructor stops the
 * peer before removing its files.
 */
#include "fake_qmi_modem.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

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
    // The process id plus a per-process counter keeps apart the paths of concurrent tests and of
    // several modems in one test.
    const std::string stem = "/tmp/fake-qmi-modem-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    m_scenarioPath = stem + ".json";
    m_logPath = stem + ".log";
    std::ofstream(m_scenarioPath) << scenario.dump();

    const std::string binary = peerBinary();
    m_peer.emplace(std::vector<std::string>{binary, "--scenario", m_scenarioPath, "--log", m_logPath});
    // The first line is the device path.
    m_device = m_peer->readLine(kPeerReadyLimit).value_or("");
    if (m_device.empty())
        throw std::runtime_error("the fake modem gave no device path");
    mkdir("/sys/class/smdpkt", 0755);
    // Named after the device path's last component, so "/dev/x" gives "/sys/class/smdpkt/x".
    m_sysEntry = "/sys/class/smdpkt/" + m_device.substr(m_device.rfind('/') + 1);
    if (mkdir(m_sysEntry.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + m_sysEntry + " (does the sandbox give a tmpfs over /sys/class?)");
}

FakeQmiModem::~FakeQmiModem()
{
    m_peer.reset();  // stopped before its files go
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
        // Non-throwing parse: a line that is not valid JSON is skipped.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded())
            continue;
        if (name.empty() || j["service"].get<std::string>() + "." + j["message"].get<std::string>() == name)
            found.push_back(j);
    }
    return found;
}

void FakeQmiModem::setScenario(const nlohmann::json& scenario)
{
    const std::string next = m_scenarioPath + ".next";
    std::ofstream(next) << scenario.dump();
    // rename replaces the file in one step, so the peer never reads half a scenario.
    std::rename(next.c_str(), m_scenarioPath.c_str());
    ::kill(m_peer->pid(), SIGHUP);
    if (!m_peer->waitFor("reloaded", kPeerReadyLimit))
        throw std::runtime_error("the simulated modem did not take the new scenario");
}

}  // namespace testsupport
