#pragma once
// The world of a whole-program test of `tarvex`: fixture settings, recording
// init scripts, the simulated flight controller on pseudo-terminals and the
// simulated server, proxy and ground station over UDP (node-mavlink peers of
// tests/peers), the program itself as a child process, and readers of what
// a user would see: the status record, the peers' logs and the program's log.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "fake_init_scripts.h"
#include "tarvex/shared_records.h"

namespace lab {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A child process with its standard output and error in a file.
class Process {
public:
    // The peers run without the test's LD_PRELOAD (sanitizer runtime, GPIO
    // double); the program under test keeps it.
    Process(const std::vector<std::string>& argv, const std::string& output_path, bool keep_preload = false);
    ~Process();  // SIGKILL and reap when still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int number);
    // The exit code (128 + signal for a killed process), or -1 when it has
    // not ended within `timeout`.
    int waitExit(std::chrono::milliseconds timeout);
    bool running();
    std::string output() const;

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_output_path;
};

// A node peer from tests/peers with a scenario; its log read as JSON lines.
class Peer {
public:
    // Serial: `link` is the pseudo-terminal path the program opens; mode
    // "mavlink" or "crsf".
    static std::unique_ptr<Peer> serial(const std::string& name, const std::string& link, const std::string& mode,
                                        const Json& scenario);
    // UDP: "--listen" or "--connect" with HOST:PORT.
    static std::unique_ptr<Peer> udp(const std::string& name, const std::string& how, const std::string& address,
                                     const Json& scenario);
    ~Peer();

    std::vector<Json> log() const;
    // Frames received (MAVLink mode and UDP: the "frame" objects; CRSF: the records).
    std::vector<Json> received() const;
    std::vector<std::string> sentHex() const;

private:
    Peer(const std::string& name, const std::vector<std::string>& argv, const Json& scenario);
    std::string m_log_path;
    std::unique_ptr<Process> m_process;
};

// Fixture settings and the program.
class FlightLinkLab {
public:
    // Writes the settings (merged over a base that sets the MAVLink port to
    // "/tmp/fc-mavlink", no CRSF port and debug logging) and the constants
    // with `server_url`, and records every init script.
    explicit FlightLinkLab(const Json& settings = Json::object(),
                           const std::string& server_url = "https://pilot:s3cret@127.0.0.1:84/s");
    ~FlightLinkLab();

    void publishImei(std::uint64_t imei);
    // Starts tarvex -v.
    void start();
    // Publishes the identity, starts, and waits until the status screen
    // shows "Connected" (the server peer must accept logins).
    bool startConnected(std::uint64_t imei = 42);
    Process& program() { return *m_program; }
    std::string programLog() const { return m_program ? m_program->output() : std::string(); }
    bool logHas(const std::string& text) const;
    std::size_t logCount(const std::string& text) const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

    tarvex::ExternalModuleData record() const;
    bool waitForStatus(const std::string& status, std::chrono::milliseconds timeout) const;
    std::vector<std::string> initCalls() const { return m_init.calls(); }

private:
    testsupport::FakeInitScripts m_init;
    std::unique_ptr<Process> m_program;
};

// A server scenario that answers every login with resp_type 0, then runs `steps`.
Json acceptingServer(const Json& steps = Json::array());

// Frames of a peer's received list with this message id.
std::vector<Json> withId(const std::vector<Json>& frames, int msgid);
// Sends one UDP datagram from 127.0.0.1 (or from `source` when given).
void sendDatagram(const std::string& host, int port, const std::vector<unsigned char>& bytes);

}  // namespace lab
