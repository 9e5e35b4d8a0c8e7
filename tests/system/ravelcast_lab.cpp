#include "ravelcast_lab.h"

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "child_process.h"
#include "viewer_lab.h"
#include "wait_until.h"

namespace ravelcastlab {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kPeers = TARVEX_PEERS_DIR;

// Any nonzero status throws, so a failed setup step stops the test instead of leaving it half
// built.
void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Example: a CA file "/tmp/ca/ca.pem" and options {"-v"} give sh -c 'exec "$@" 2>&1' sh env
// SSL_CERT_FILE=/tmp/ca/ca.pem RAVELCAST_BIN -v. The second "sh" is $0, so "$@" starts at env, and
// stderr joins stdout for ProgramOutput.
std::vector<std::string> streamerCommand(const std::string& caFile, const std::vector<std::string>& options)
{
    // exec keeps the program's pid the one the test signals.
    std::vector<std::string> argv{"sh", "-c", "exec \"$@\" 2>&1", "sh", "env", RAVELCAST_BIN};
    if (!caFile.empty())
        argv.insert(argv.end() - 1, "SSL_CERT_FILE=" + caFile);
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

}  // namespace

// Reads in 100 ms slices so the destructor's clearing of m_running is seen within about that time;
// lines are appended under m_mutex because count and lines read them from the test's thread.
ProgramOutput::ProgramOutput(testsupport::PeerProcess& program)
    : m_reader([this, &program] {
          while (m_running) {
              if (auto line = program.readLine(100ms)) {
                  std::lock_guard lock(m_mutex);
                  m_lines.push_back(*line);
              }
          }
      })
{
}

ProgramOutput::~ProgramOutput()
{
    m_running = false;
    m_reader.join();
}

// Counts matching lines, not occurrences: a line holding the fragment twice adds one.
int ProgramOutput::count(const std::string& fragment)
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& line : m_lines)
        n += line.find(fragment) != std::string::npos;
    return n;
}

bool ProgramOutput::waitFor(const std::string& fragment, std::chrono::milliseconds timeout, int times)
{
    return testsupport::waitUntil([&] { return count(fragment) >= times; }, timeout);
}

// Returns a copy so the caller iterates without holding the lock.
std::vector<std::string> ProgramOutput::lines()
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

// A namespace left by an earlier run is deleted first, ignoring errors, so that `ip netns add`
// cannot fail on it.
ViewerNamespace::ViewerNamespace()
{
    std::system("ip netns del viewers 2>/dev/null");
    testsupport::makeViewerVeth();
    run("ip netns add viewers && ip link set rv1 netns viewers && "
        "ip -n viewers addr add 10.77.0.2/24 dev rv1 && ip -n viewers link set rv1 up && "
        "ip -n viewers link set lo up");
}

// Deleting rv0 also removes its veth peer rv1.
ViewerNamespace::~ViewerNamespace()
{
    std::system("ip link del rv0 2>/dev/null; ip netns del viewers 2>/dev/null");
}

std::vector<std::string> ViewerNamespace::inside(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"nsenter", "--net=/run/netns/viewers", "--"});
    return argv;
}

std::string makeCertificates(const std::string& dir, const std::vector<std::string>& sans)
{
    std::string command = "/usr/bin/python3 " + kPeers + "/signalling_server.py certs " + dir;
    for (const auto& san : sans)
        command += " --san " + san;
    run(command + " >/dev/null");
    return dir + "/ca.pem";
}

SignallingServer::SignallingServer(const std::string& certDir, const json& scenario)
{
    // The counter gives each server in the process its own scenario and log file, so events never
    // reads an earlier server's log.
    static int serial = 0;
    const std::string stem = "/tmp/signalling-" + std::to_string(++serial);
    m_log = stem + ".log";
    testsupport::writeFile(stem + ".json", scenario.dump());
    m_process = std::make_unique<testsupport::PeerProcess>(ViewerNamespace::inside(
        {"/usr/bin/python3", kPeers + "/signalling_server.py", "serve", "--port", "8443", "--cert",
         certDir + "/server.pem", "--key", certDir + "/server.key", "--scenario", stem + ".json", "--log", m_log}));
    // Blocks until the server prints READY, so callers can connect as soon as the constructor
    // returns.
    if (!m_process->waitFor("READY", testsupport::kPeerReadyLimit))
        throw std::runtime_error("the signalling server did not start");
}

void SignallingServer::kill()
{
    ::kill(m_process->pid(), SIGKILL);
    m_process->wait(5s);
}

// SIGSTOP leaves the server's connections open but unanswered until SIGCONT.
void SignallingServer::freeze(bool frozen)
{
    ::kill(m_process->pid(), frozen ? SIGSTOP : SIGCONT);
}

// Every key of the filter must be present and equal; an empty filter matches every line that
// parses.
std::vector<json> SignallingServer::events(const json& filter)
{
    std::vector<json> out;
    std::istringstream in(testsupport::readFile(m_log));
    for (std::string line; std::getline(in, line);) {
        const auto event = json::parse(line, nullptr, false);
        if (event.is_discarded())
            continue;  // a line being written
        bool match = true;
        for (const auto& [key, value] : filter.items())
            match = match && event.contains(key) && event[key] == value;
        if (match)
            out.push_back(event);
    }
    return out;
}

bool SignallingServer::waitForEvent(const json& filter, std::chrono::milliseconds timeout, std::size_t times)
{
    return testsupport::waitUntil([&] { return events(filter).size() >= times; }, timeout);
}

// 15 frames a second with -g 15 put a keyframe in every second of video.
std::vector<std::string> cameraCommand(const std::string& address, bool writeSdp)
{
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                        "testsrc=size=320x240:rate=15", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                        "-profile:v", "baseline", "-tune", "zerolatency", "-g", "15", "-f", "rtp"};
    if (writeSdp)
        command.insert(command.end(), {"-sdp_file", "/opt/tarvex/rtsp.sdp"});
    command.push_back("rtp://" + address + ":5000?pkt_size=1200");
    return command;
}

std::unique_ptr<testsupport::PeerProcess> startCamera()
{
    if (!testsupport::writeOpusSamples(50))
        throw std::runtime_error("no Opus samples");
    return std::make_unique<testsupport::PeerProcess>(cameraCommand());
}

// Both logins are dev42, the name the tests await in the server's "open" events.
void writeSettings(const std::string& serverUrl, const std::string& localUrl, const json& turnServers)
{
    testsupport::writeFile(
        "/opt/tarvex/params.json",
        json{{"loggerSettings", {{"logLevel", 1}, {"maxSizeKB", 1024}, {"maxFiles", 1}}},
             {"serverSettings",
              {{"wsUrl", serverUrl}, {"login", "dev42"}, {"stunServers", json::array()},
               {"turnServers", turnServers}}},
             {"localSettings", {{"wsUrl", localUrl}, {"login", "dev42"}}}}
            .dump(),
        0600);
}

Streamer::Streamer(const std::string& caFile, const std::vector<std::string>& options)
    : program(streamerCommand(caFile, options)), out(program)
{
}

Streamer::~Streamer()
{
    if (!::testing::Test::HasFailure())
        return;
    const auto all = out.lines();
    const std::size_t from = all.size() > 400 ? all.size() - 400 : 0;
    for (std::size_t i = from; i < all.size(); ++i)
        std::cerr << "ravelcast: " << all[i] << "\n";
}

// Returns wait's result after up to 2 s; the tests compare it with 128 + SIGTERM.
int Streamer::stop()
{
    ::kill(program.pid(), SIGTERM);
    return program.wait(2s);
}

bool Streamer::running()
{
    return program.wait(0ms) == -1;
}

std::vector<std::string> aiortcViewer(const std::string& id, int seconds, const std::string& url)
{
    // The env command passes on the test's environment, so variables set before this call, such as
    // VIEWER_JOYSTICK, reach the viewer.
    return ViewerNamespace::inside({"env", "VIEWER_ID=" + id, "/usr/bin/python3", kPeers + "/webrtc_viewer.py", url,
                                    "10.77.0.2", std::to_string(seconds)});
}

// The timeout applies to each line, not to the whole read: the loop ends on CLOSED or on the first
// silent interval. Repeated lines collapse in the set, while readFrameCounts sees each one.
ViewerReport readViewer(testsupport::PeerProcess& viewer, std::chrono::seconds timeout)
{
    ViewerReport report;
    while (auto raw = viewer.readLine(timeout)) {
        const auto line = testsupport::viewerLine(*raw);
        report.lines.insert(line);
        testsupport::readFrameCounts(line, report.frames);
        if (line == "CLOSED")
            break;
    }
    return report;
}

}  // namespace ravelcastlab
