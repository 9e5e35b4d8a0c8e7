// sandbox: --net
// The whole board in simulation, as `scripts/run.sh --for SECONDS` runs it:
// the five programs started by their init scripts against the simulated
// flight controller, server, ground station, modems, camera and a headless
// chromium viewer; the run ends by itself, every program stops by its init
// script, every figure of the summary is there, and nothing of the run is
// left. This test's network plays the host's: the forwarded ports are
// reached here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "peer_process.h"
#include "simulation_lab.h"
#include "viewer_lab.h"

using namespace std::chrono_literals;
using testsupport::exitCodeShown;
using testsupport::kHangGuard;
using testsupport::kRunEndsByItself;
using testsupport::kWaitForFigures;
using testsupport::SimulationRun;
using testsupport::summaryLine;
using Json = nlohmann::json;

namespace {

// Each test's own output folder: tests that run side by side must not share
// the status screen's files.
std::string outputFolder()
{
    return TARVEX_BUILD_DIR "/simulation-test/" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::vector<Json> jsonLines(const std::string& path)
{
    std::vector<Json> records;
    std::istringstream lines(testsupport::readFile(path));
    for (std::string line; std::getline(lines, line);) {
        auto record = Json::parse(line, nullptr, false);
        if (!record.is_discarded())
            records.push_back(record);
    }
    return records;
}

// What tarvex's log of this test's run says of its link to the server, in
// order: each login (its status turning CONNECTED; the answers to logins sent
// while the uplink was still coming up may arrive together, each setting it
// again) and each fall-back to login after the server went silent.
struct FlightLinkLog {
    std::vector<std::string> lines;
    int logins = 0, fallBacks = 0;
    std::string text() const
    {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }
};

FlightLinkLog flightLinkLog()
{
    FlightLinkLog link;
    std::istringstream lines(testsupport::readFile(outputFolder() + "/logs/tarvex.log"));
    bool connected = false;
    for (std::string line; std::getline(lines, line);) {
        const auto status = line.find("] status: ");
        const bool fallBack = line.find("Server not response: ") != std::string::npos;
        if (status != std::string::npos) {
            const bool now = line.compare(status + 10, 9, "CONNECTED") == 0;
            if (now && !connected) {
                link.lines.push_back("logged in");
                ++link.logins;
            }
            connected = now;
        }
        if (fallBack) {
            link.lines.push_back(line);
            ++link.fallBacks;
        }
    }
    return link;
}

// The whole output of a run given `options` and --for `seconds` (a figure
// still missing then waited for); its exit code.
std::pair<std::string, int> simulate(const std::string& seconds, std::vector<std::string> options)
{
    options.insert(options.end(), {"--for", seconds, "--out", outputFolder()});
    SimulationRun run(options, {.environment = {kWaitForFigures}});
    const int code = run.finish(kRunEndsByItself);
    return {run.output(), code};
}

// The run's simulation itself (device.py, which holds the forwarded ports):
// the number of descriptors it has open, or -1 when it is not found.
int simulationDescriptors(const SimulationRun& run)
{
    for (const auto& process : run.processes()) {
        const std::string pid = process.substr(0, process.find(' '));
        const std::string command = testsupport::readFile("/proc/" + pid + "/cmdline");
        // Not the sandbox, whose command line names it too.
        if (command.rfind("/usr/bin/python3", 0) != 0 || command.find("scripts/simulation/device.py") == std::string::npos)
            continue;
        std::error_code ec;
        int count = 0;
        for (std::filesystem::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end; it.increment(ec))
            ++count;
        return ec ? -1 : count;
    }
    return -1;
}

// A TCP connection to 127.0.0.1:`port` of this network with a small receive
// buffer, or -1.
int connectTo(const std::string& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what of `data` the connection takes without waiting; the bytes sent.
size_t sendWithoutWaiting(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

// `count` STUN Binding requests: a TURN server answers each, unauthenticated.
std::string stunBindingRequests(int count)
{
    std::string requests;
    for (int i = 0; i < count; ++i) {
        const unsigned char header[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
        requests.append(reinterpret_cast<const char*>(header), sizeof header);
        const std::string id = std::to_string(1000000000 + i) + "xx";  // 12 bytes
        requests += id;
    }
    return requests;
}

// Connections held open until the test ends.
struct HeldConnections {
    std::vector<int> fds;
    ~HeldConnections()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

// One datagram of one byte to 127.0.0.1:`port` from each of `count` fresh
// source ports.
void datagramsFromFreshPorts(const std::string& port, int count)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(fd);
        // Paced a little, so that the forwarder gets most of them rather
        // than its socket's queue dropping them.
        if (i % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Like a host, this network gets an interface besides loopback: with
// loopback alone chromium gathers no candidates at all, not even relayed ones.
void addHostInterface()
{
    ASSERT_EQ(std::system("ip link add host0 type veth peer name host1 && ip addr add 10.78.0.1/24 dev host0 && "
                          "ip link set host0 up && ip link set host1 up"),
              0);
}

// A run of `seconds` whose camera stream is held back until the streamer
// has answered a request without it (a test option of run.sh), so that a
// viewer surely asks before the stream exists; `viewer` is the built-in
// viewer's option. A figure still missing at its end is waited for.
SimulationRun lateStreamRun(const std::string& seconds, const std::string& viewer)
{
    return SimulationRun({"--for", seconds, "--out", outputFolder(), "--viewer", viewer, "--ground-station", "none",
                          "--sms", "0"},
                         {.environment = {"TARVEX_RUN_LATE_STREAM=1", kWaitForFigures}});
}

// The viewer page's URL on this host as soon as the run prints it, this
// network made a host's for a browser; "" when the run printed none.
std::string pageForThisHost(SimulationRun& run)
{
    const std::regex printed(R"(viewer page\s+(http://127\.0\.0\.1:\d+/\S+))");
    std::smatch m;
    std::string line;
    if (!run.readUntil([&](const std::string& l) { return std::regex_search(line = l, m, printed); }, kHangGuard))
        return "";
    addHostInterface();
    return m[1];
}

// A browser on this host playing the viewer page at `url`: what the page
// reported, its last figures among it.
class HostPage {
public:
    // Browsers open at once each need a `profile` folder of their own.
    explicit HostPage(const std::string& url, const std::string& profile = "/tmp/chromium-profile")
        : m_browser({"sh", "-c", testsupport::chromiumCommand(url, "--ignore-certificate-errors", profile)})
    {
    }

    // Reads what the page reports for up to `timeout`.
    void read(std::chrono::milliseconds timeout)
    {
        static const std::regex frames(R"(FRAMES video=(\d+) telemetry=(\d+))");
        const auto l = m_browser.readLine(timeout);
        if (!l)
            return;
        const std::string line = testsupport::viewerLine(*l);
        for (const char* kept : {"FRAMES", "STATE", "SIGNALLING", "NO VIDEO", "TRACK", "RELAY", "ASKING AGAIN"})
            if (line.rfind(kept, 0) == 0)
                m_log += line + "\n";
        std::smatch m;
        if (std::regex_search(line, m, frames)) {
            m_decoded = std::stoi(m[1]);
            m_telemetry = std::stoi(m[2]);
        }
    }
    bool playing() const { return m_decoded > 0 && m_telemetry > 0; }
    int decoded() const { return m_decoded; }
    int telemetry() const { return m_telemetry; }
    const std::string& log() const { return m_log; }
    // The browser's processes: the one started and all of its descendants.
    std::vector<pid_t> processes() const
    {
        std::vector<pid_t> tree{m_browser.pid()};
        std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
            const std::string stat = testsupport::readFile(entry.path().string() + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            if (rest >> state >> parent)
                parents.emplace_back(std::stoi(name), parent);
        }
        for (size_t i = 0; i < tree.size(); ++i)
            for (const auto& [pid, parent] : parents)
                if (parent == tree[i])
                    tree.push_back(pid);
        return tree;
    }

private:
    testsupport::PeerProcess m_browser;
    int m_decoded = 0;
    int m_telemetry = 0;
    std::string m_log;
};

// Reads every page in turn until all decode video and get telemetry, or
// `timeout` passes.
void readUntilAllPlay(const std::vector<HostPage*>& pages, std::chrono::seconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end &&
           !std::all_of(pages.begin(), pages.end(), [](const HostPage* p) { return p->playing(); }))
        for (HostPage* page : pages)
            page->read(pages.size() > 1 ? 500ms : 5s);
}

// Whether the page's log, from `mark` (a length of it) on, shows a new
// session's video played: a "TRACK video" line, then FRAMES lines whose video
// count (the new peer connection's own, from 0) rises.
bool playsAgainSince(const std::string& log, size_t mark)
{
    static const std::regex frames(R"(FRAMES video=(\d+))");
    const auto track = log.find("TRACK video", mark);
    if (track == std::string::npos)
        return false;
    const std::string after = log.substr(track);
    std::vector<int> counts;
    for (std::sregex_iterator it(after.begin(), after.end(), frames), end; it != end; ++it)
        counts.push_back(std::stoi((*it)[1]));
    return counts.size() >= 2 && counts.back() > counts.front();
}

// What scripts/test.sh lists of the host's fixed paths (scripts/host-files.sh).
std::set<std::string> hostFiles()
{
    testsupport::PeerProcess list({"bash", TARVEX_TEST_SOURCE_DIR "/../scripts/host-files.sh"});
    std::set<std::string> lines;
    while (auto line = list.readLine(60s))
        lines.insert(*line);
    return lines;
}

// The paths of the entries only one of the two lists has, as scripts/test.sh
// names them.
std::set<std::string> changedPaths(const std::set<std::string>& before, const std::set<std::string>& after)
{
    std::vector<std::string> changed;
    std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                  std::back_inserter(changed));
    std::set<std::string> paths;
    for (const auto& entry : changed)
        paths.insert(entry.substr(0, entry.find(' ')));
    return paths;
}

// The folders in /tmp whose names start with `prefix`.
std::vector<std::string> foldersInTmp(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

}  // namespace

TEST(Simulation, AShortRunShowsEveryFigureAndStopsEveryProgram)
{
    SimulationRun run({"--for", "30", "--out", outputFolder()}, {.environment = {kWaitForFigures}});
    ASSERT_TRUE(run.readUntil("What to look at", kHangGuard)) << run.output();
    run.noteNamespacesAndLoops();
    ASSERT_EQ(run.finish(kRunEndsByItself), 0) << run.output();
    const std::string& output = run.output();
    EXPECT_NE(output.find("all shown"), std::string::npos) << output;
    // The live flight controller: the viewer's sweeping roll stick rolls it,
    // and the ground station gets its GPS fix, VFR_HUD and sensors.
    EXPECT_NE(output.find("ok       flight controller following the sticks"), std::string::npos) << output;
    EXPECT_NE(output.find("ok       GPS fix and flight data at the ground station"), std::string::npos) << output;
    // Each program ended on its stop signal as it is meant to: the uplink
    // manager returns 0, the flight link exits with the signal's number, the
    // streamer and the SMS monitor have no handler (128 + 15); none was
    // killed or crashed.
    EXPECT_EQ(exitCodeShown(output, "S80tarvex-connect"), "0") << output;
    EXPECT_EQ(exitCodeShown(output, "S81tarvex-updater"), "0") << output;
    EXPECT_EQ(exitCodeShown(output, "_S84tarvex"), "15") << output;
    EXPECT_EQ(exitCodeShown(output, "_S83streamer"), "143") << output;
    EXPECT_EQ(exitCodeShown(output, "pellary"), "143") << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    // The updater's local step finds the image already written and the SD
    // card's files: nothing a real board would not log.
    const std::string updaterLog = testsupport::readFile(outputFolder() + "/logs/tarvex-updater.log");
    EXPECT_NE(updaterLog.find("Files update successfully"), std::string::npos) << updaterLog;
    EXPECT_EQ(updaterLog.find("[critical]"), std::string::npos) << updaterLog;
    EXPECT_EQ(updaterLog.find("Failed to hash file"), std::string::npos) << updaterLog;
    EXPECT_EQ(run.waitForNothingLeft(kHangGuard), std::vector<std::string>{});
}

// --for takes a finite positive number of seconds; anything else is told
// as every wrong option is (argparse's usage error, exit code 2), before the
// run begins: a run of "nan" or "inf" seconds would never end by itself.
TEST(Simulation, ForTakesOnlyAFinitePositiveNumberOfSeconds)
{
    for (const char* bad : {"nan", "NaN", "inf", "infinity", "1e999", "-1", "0", "", "junk", "5s"}) {
        SimulationRun run({"--for", bad, "--out", outputFolder()});
        const int code = run.finish(kHangGuard);
        const std::string& output = run.output();
        EXPECT_EQ(code, 2) << bad << "\n" << output;
        EXPECT_NE(output.find("argument --for: '" + std::string(bad) + "' is no finite positive number of seconds"),
                  std::string::npos)
            << bad << "\n" << output;
        EXPECT_EQ(output.find("starting (Ctrl-C stops it at any moment)"), std::string::npos) << bad << "\n" << output;
    }
}

// Without service the server, behind the cellular link, is out of reach:
// no login, no frames to it, no signalling, no update check; the local
// ground station, the relay and the viewer keep working.
TEST(Simulation, WithoutServiceTheServerIsOutOfReachAndTheLocalPartsWork)
{
    const auto [output, code] = simulate("30", {"--modem", "no-service"});
    ASSERT_EQ(code, 0) << output;
    EXPECT_NE(output.find("all shown"), std::string::npos) << output;
    for (const char* down : {"flight link connected", "frames relayed to the server",
                             "server signalling over TLS (test CA)", "uplink connected", "update checked"}) {
        const std::string line = summaryLine(output, std::string(down) + " (down: no service)");
        EXPECT_EQ(line.find("  ok "), 0u) << down << "\n" << output;
    }
    EXPECT_NE(summaryLine(output, "flight link connected (down: no service)").find("no login answered"),
              std::string::npos)
        << output;
    for (const char* up : {"frames relayed to the ground station (9020)", "viewer decoding video",
                           "telemetry on the viewer's channel", "joystick reaching the flight controller"})
        EXPECT_EQ(summaryLine(output, up).find("  ok "), 0u) << up << "\n" << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

// The user's own tools on the host's forwarded ports, the built-in ground
// station left out and the built-in viewer only watching: a ground station
// here gets the flight controller's telemetry whole; the page and the relay
// answer here, and chromium here, opening the printed URL, decodes the video
// and gets the telemetry through the run's TURN server, its sweeping roll
// stick rolling the aircraft; meanwhile the packet service drops and
// returns, and the server's link comes back with it. All along, host clients
// that would hold the forwarding up hold up nothing but themselves: 20,000
// datagrams from fresh source ports leave the forwarder no more than a few
// sockets of them, a client of the TURN port that never reads what it asked
// for stalls only itself, and requests to the page's port still half sent
// when the run ends end quietly. The run lasts until the test is through with
// it (Ctrl-C: its --for only guards against a hang), so that a loaded machine
// cannot end it under the host's tools; stopped so, it prints its summary and
// every program's exit code, and ends as Ctrl-C ends it.
TEST(Simulation, HostToolsOnTheForwardedPortsWhileThePacketServiceDropsAndReturns)
{
    const std::string gsLog = "/tmp/host-ground-station.log";
    testsupport::writeFile("/tmp/host-ground-station.json",
                           Json{{"steps",
                                 {{{"repeat", 100000},
                                   {"every_ms", 1000},
                                   {"steps",
                                    {{{"send",
                                       {{"name", "HEARTBEAT"},
                                        {"sys", 255},
                                        {"comp", 190},
                                        {"fields", {{"type", 6}, {"autopilot", 8}, {"mavlink_version", 3}}}}}}}}}}}}
                               .dump());
    SimulationRun run({"--for", "600", "--out", outputFolder(), "--modem", "drop-and-return", "--ground-station",
                       "none", "--viewer", "watch"});
    std::smatch m;
    const std::regex ports(
        R"(host ports\s+page (\d+)/tcp\s+relay (\d+)/tcp\s+ground station (\d+)/udp\s+turn (\d+)/tcp)");
    std::string line;
    ASSERT_TRUE(run.readUntil([&](const std::string& l) { return std::regex_search(line = l, m, ports); }, kHangGuard))
        << run.output();
    const std::string pagePort = m[1], relayPort = m[2], gsPort = m[3], turnPort = m[4];
    const int descriptorsBefore = simulationDescriptors(run);
    datagramsFromFreshPorts(gsPort, 20000);
    HeldConnections held;
    held.fds.push_back(connectTo(turnPort));
    ASSERT_GE(held.fds.back(), 0);
    // About 200 KB of answers, never read.
    EXPECT_GT(sendWithoutWaiting(held.fds.back(), stunBindingRequests(4000)), 0u);
    for (int i = 0; i < 3; ++i) {
        held.fds.push_back(connectTo(pagePort));
        ASSERT_GE(held.fds.back(), 0);
        EXPECT_GT(sendWithoutWaiting(held.fds.back(), "GET /scripts/simulation/viewer.html HTTP/1.0\r\nHost: 127"), 0u);
    }
    const std::regex printedPage(R"(viewer page\s+(http://127\.0\.0\.1:\d+/\S+))");
    ASSERT_TRUE(std::regex_search(run.output(), m, printedPage)) << run.output();
    const std::string hostPage = m[1];
    testsupport::PeerProcess groundStation({"node", TARVEX_TEST_SOURCE_DIR "/peers/udp_peer.js", "--connect",
                                            "127.0.0.1:" + gsPort, "--scenario", "/tmp/host-ground-station.json",
                                            "--log", gsLog});
    // Once the viewer decodes video, the relay listens: the page and the
    // relay's TLS answer on their host ports.
    const std::regex video(R"(viewer video (\d+))");
    ASSERT_TRUE(run.readUntil(
        [&](const std::string& l) { return std::regex_search(line = l, m, video) && std::stoi(m[1]) > 0; },
        kHangGuard))
        << run.output();
    std::string page, relay;
    testsupport::PeerProcess get(
        {"curl", "-s", "--max-time", "60", "http://127.0.0.1:" + pagePort + "/scripts/simulation/viewer.html"});
    while (auto l = get.readLine(90s))
        page += *l + "\n";
    // The page's port serves the page and the script it loads, nothing else
    // of the source folder: not its .git, not this run's logs in the build
    // folder below it.
    const std::filesystem::path source = std::filesystem::weakly_canonical(TARVEX_TEST_SOURCE_DIR "/..");
    const std::string log = outputFolder() + "/logs/tarvex.log";
    EXPECT_TRUE(std::filesystem::exists(log)) << log;
    const std::vector<std::pair<std::string, std::string>> pathsAndCodes{
        {"/scripts/simulation/viewer.html", "200"},
        {"/tests/peers/viewer_signalling.js", "200"},
        {"/", "404"},
        {"/.git", "404"},
        {"/.git/HEAD", "404"},
        {"/.git/config", "404"},
        {"/README.md", "404"},
        {"/scripts/simulation/device.py", "404"},
        {"/scripts/simulation/", "404"},
        {"/" + std::filesystem::relative(log, source).string(), "404"}};
    std::string served, wanted;
    for (const auto& [path, code] : pathsAndCodes) {
        testsupport::PeerProcess status({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                         "http://127.0.0.1:" + pagePort + path});
        served += path + " " + status.readLine(90s).value_or("no answer") + "\n";
        wanted += path + " " + code + "\n";
    }
    EXPECT_EQ(served, wanted);
    testsupport::PeerProcess tls(
        {"sh", "-c", "openssl s_client -brief -connect 127.0.0.1:" + relayPort + " </dev/null 2>&1"});
    while (auto l = tls.readLine(90s))
        relay += *l + "\n";

    // The browser here, its roll stick sweeping: until it decodes video,
    // gets telemetry and sees the roll follow the stick.
    addHostInterface();
    testsupport::PeerProcess browser(
        {"sh", "-c", testsupport::chromiumCommand(hostPage + "&auto=1", "--ignore-certificate-errors")});
    const std::regex frames(R"(FRAMES video=(\d+) telemetry=(\d+) roll=(-?[\d.]+))");
    int decoded = 0, telemetry = 0;
    // On its circuit the aircraft banks 3.4 degrees; a roll well away from
    // that is the sticks' doing (how far it gets depends on how many of the
    // page's overrides a loaded machine delivers while the stick is out).
    constexpr double kCircuitRoll = 3.4, kStickRoll = 5;
    double rollLow = 0, rollHigh = 0, rollAway = 0;
    std::string browserLog;
    const auto browserEnd = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < browserEnd && !(decoded > 0 && telemetry > 0 && rollAway > kStickRoll)) {
        const auto l = browser.readLine(5s);
        if (!l)
            continue;
        line = testsupport::viewerLine(*l);
        if (line.rfind("FRAMES", 0) == 0 || line.rfind("STATE", 0) == 0)
            browserLog += line + "\n";
        if (!std::regex_search(line, m, frames))
            continue;
        const double roll = std::stod(m[3]);
        if (telemetry == 0)
            rollLow = rollHigh = roll;
        decoded = std::stoi(m[1]);
        telemetry = std::stoi(m[2]);
        rollLow = std::min(rollLow, roll);
        rollHigh = std::max(rollHigh, roll);
        rollAway = std::max(rollAway, std::abs(roll - kCircuitRoll));
    }

    // A second ground station of the user's disarms the aircraft and arms it
    // again: the heartbeats the first one gets say so in turn.
    const std::string commandsLog = "/tmp/host-commands.log";
    const auto armCommand = [](int arm) {
        return Json{{"send",
                     {{"name", "COMMAND_LONG"},
                      {"sys", 255},
                      {"comp", 190},
                      {"fields", {{"target_system", 1}, {"target_component", 1}, {"command", 400}, {"param1", arm}}}}}};
    };
    testsupport::writeFile("/tmp/host-commands.json",
                           Json{{"steps",
                                 {armCommand(0), {{"wait_ms", 5000}}, armCommand(1), {{"wait_ms", 1000}},
                                  {{"touch", "/tmp/host-commands.done"}}}},
                                {"stop_file", "/tmp/host-commands.done"}}
                               .dump());
    testsupport::PeerProcess commands({"node", TARVEX_TEST_SOURCE_DIR "/peers/udp_peer.js", "--connect",
                                       "127.0.0.1:" + gsPort, "--scenario", "/tmp/host-commands.json", "--log",
                                       commandsLog});
    EXPECT_EQ(commands.wait(testsupport::kPeerReadyLimit), 0);

    // The run ends once the server has frames again after the packet service
    // came back: two status lines since then, the server's count grown.
    const std::regex serverFrames(R"(login yes  fc->server (\d+) )");
    const auto serverBackAndGrowing = [&](const std::string&) {
        const std::string& out = run.output();
        const auto back = out.find("the modem's packet service is back");
        if (back == std::string::npos)
            return false;
        std::vector<int> counts;
        const std::string after = out.substr(back);
        for (std::sregex_iterator it(after.begin(), after.end(), serverFrames), end; it != end; ++it)
            counts.push_back(std::stoi((*it)[1]));
        return counts.size() >= 2 && counts.back() > counts.front();
    };
    EXPECT_TRUE(serverBackAndGrowing("") || run.readUntil(serverBackAndGrowing, kHangGuard)) << run.output();
    const int descriptorsAtEnd = simulationDescriptors(run);
    run.signalGroup(SIGINT);
    ASSERT_EQ(run.finish(kHangGuard), 128 + SIGINT) << run.output();
    const std::string& output = run.output();
    EXPECT_NE(output.find("all shown"), std::string::npos) << output;
    // The forwarder keeps a socket for only so many host addresses: not one
    // for each of the 20,000.
    EXPECT_GT(descriptorsBefore, 0);
    EXPECT_LT(descriptorsAtEnd, descriptorsBefore + 200) << descriptorsBefore << " descriptors before the datagrams";
    for (const char* program :
         {"S80tarvex-connect", "S81tarvex-updater", "S82ffmpeg-rtsp-restreamer", "_S83streamer", "_S84tarvex", "pellary"})
        EXPECT_NE(exitCodeShown(output, program), "") << program << "\n" << output;
    EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
    EXPECT_EQ(summaryLine(output, "uplink dropped and came back").find("  ok "), 0u) << output;
    // The server keeps the link up but for the drop: the board falls back to
    // login once, on the server gone silent with the packet service, and
    // logs in again after it came back.
    const FlightLinkLog link = flightLinkLog();
    EXPECT_EQ(link.fallBacks, 1) << link.text();
    EXPECT_EQ(link.logins, 2) << link.text();
    EXPECT_EQ(link.lines.size() == 3 ? link.lines[2] : "", "logged in") << link.text();
    EXPECT_NE(summaryLine(output, "flight link connected").find(", 2 login(s) in the run"), std::string::npos)
        << output;
    // The built-in ground station and the built-in sticks are left out.
    EXPECT_EQ(summaryLine(output, "frames relayed to the ground station (9020)"), "") << output;
    EXPECT_EQ(summaryLine(output, "joystick reaching the flight controller"), "") << output;

    EXPECT_NE(page.find("tarvex simulation viewer"), std::string::npos) << page;
    EXPECT_NE(relay.find("CONNECTION ESTABLISHED"), std::string::npos) << relay;
    EXPECT_GT(decoded, 0) << browserLog;
    EXPECT_GT(telemetry, 0) << browserLog;
    EXPECT_GT(rollAway, kStickRoll) << browserLog;
    std::cout << "host browser through TURN: " << decoded << " video frames decoded, " << telemetry
              << " telemetry frames, roll from " << rollLow << " to " << rollHigh << " degrees\n";

    std::vector<double> positions;
    int heartbeats = 0, gpsFixes = 0;
    std::string armedStates;  // 'A' armed, 'D' disarmed, a letter a change
    for (const Json& r : jsonLines(gsLog)) {
        if (r.value("event", "") != "rx" || r["frame"].value("sys", 0) != 1)
            continue;
        const Json& frame = r["frame"];
        const Json fields = frame.value("fields", Json::object());
        const int id = frame.value("msgid", -1);
        if (id == 0) {
            ++heartbeats;
            const char state = (fields.value("baseMode", 0) & 0x80) ? 'A' : 'D';
            if (armedStates.empty() || armedStates.back() != state)
                armedStates += state;
        }
        gpsFixes += id == 24 && fields.value("fixType", 0) >= 3;
        if (id == 33)
            positions.push_back(r.value("t", 0.0) / 1000.0);
    }
    EXPECT_GT(heartbeats, 5) << output;
    EXPECT_GT(gpsFixes, 10) << output;
    EXPECT_EQ(armedStates, "ADA") << testsupport::readFile(commandsLog);
    ASSERT_GT(positions.size(), 10u) << output;
    // No other ground station draws the telemetry away: the flight
    // controller's five positions a second arrive here, not a share of them.
    const double span = positions.back() - positions.front();
    EXPECT_GT(static_cast<double>(positions.size() - 1) / span, 4.0) << positions.size() << " in " << span << " s";
}

// A viewer that asks before the camera's stream description exists gets a
// session with the data channels alone, to which the streamer never adds a
// track; asking again while the board has a camera, it gets one with video,
// and the summary shows it. The stream is held back until the streamer has
// answered a request without it (a test option of run.sh), so the built-in
// viewer, the only one, surely asked first. The run lasts until the viewer's
// log (mirrored every second) shows it decoding the later session's video
// (Ctrl-C: its --for only guards against a hang), so that a loaded
// machine's slow start-up takes longer instead of ending the run first.
// About a minute.
TEST(Simulation, AViewerThatAskedBeforeTheStreamExistedGetsVideo)
{
    SimulationRun run = lateStreamRun("600", "watch");
    const std::string viewerLog = outputFolder() + "/logs/viewer.log";
    const std::regex frames(R"(FRAMES video=(\d+))");
    // Its first session came without video, a later one with it, decoded.
    const auto decodedAfterAskingAgain = [&](const std::string&) {
        const std::string viewer = testsupport::readFile(viewerLog);
        const auto noVideo = viewer.find("NO VIDEO in the offer");
        const auto track = noVideo == std::string::npos ? noVideo : viewer.find("TRACK video", noVideo);
        if (track == std::string::npos)
            return false;
        const std::string after = viewer.substr(track);
        for (std::sregex_iterator it(after.begin(), after.end(), frames), end; it != end; ++it)
            if (std::stoi((*it)[1]) > 0)
                return true;
        return false;
    };
    EXPECT_TRUE(run.readUntil(decodedAfterAskingAgain, kHangGuard))
        << run.output() << "viewer:\n" << testsupport::readFile(viewerLog);
    run.signalGroup(SIGINT);
    const int code = run.finish(kHangGuard);
    const std::string& output = run.output();
    const std::string streamer = testsupport::readFile(outputFolder() + "/logs/_S83streamer.out");
    EXPECT_NE(streamer.find("createPeerConnection: Cannot open file '/opt/tarvex/rtsp.sdp'"), std::string::npos)
        << streamer;
    EXPECT_EQ(summaryLine(output, "viewer decoding video").find("  ok "), 0u) << output;
    EXPECT_EQ(code, 128 + SIGINT) << output;
}

// The page a person opens as soon as its URL is printed, mostly before the
// relay listens, tries the relay again until it answers. Its first request comes
// before the camera's stream exists (held back as above; no other viewer
// runs), and it asks again until its session carries video: it decodes
// video and gets the telemetry. About a minute.
TEST(Simulation, ThePageOpenedAsItsUrlIsPrintedGetsVideo)
{
    SimulationRun run = lateStreamRun("600", "none");
    const std::string url = pageForThisHost(run);
    ASSERT_NE(url, "") << run.output();
    HostPage page(url);
    readUntilAllPlay({&page}, kHangGuard);
    run.signalGroup(SIGINT);
    EXPECT_EQ(run.finish(kHangGuard), 128 + SIGINT) << run.output();
    // Asked before the stream existed. Opened as the URL was printed, it
    // met the relay not yet listening, unless a loaded machine started the
    // browser that late.
    EXPECT_NE(page.log().find("NO VIDEO in the offer"), std::string::npos) << page.log();
    EXPECT_GT(page.decoded(), 0) << page.log();
    EXPECT_GT(page.telemetry(), 0) << page.log();
}

// Every viewer joins the relay under the board's one ground-station name,
// and the device's offers reach the socket that joined under it last. The
// page opened as its URL is printed, beside the built-in viewer, both asking
// before the camera's stream exists (held back as above) and again: an
// offer meant for one reaches the other, which must neither answer it (that
// ends its own session and leaves the other's unanswered) nor keep the name
// from the other for good. The run ends by itself with every figure, and
// both decode video. About a minute and a half: long enough that a server
// silent after its login answer would have had the board fall back to login,
// where the server's heartbeat keeps the flight link up, one login the whole
// run.
TEST(Simulation, ThePageAndTheBuiltInViewerBothGetVideo)
{
    SimulationRun run = lateStreamRun("90", "watch");
    const std::string url = pageForThisHost(run);
    ASSERT_NE(url, "") << run.output();
    HostPage page(url);
    readUntilAllPlay({&page}, kHangGuard);
    const int code = run.finish(kRunEndsByItself);
    const std::string& output = run.output();
    const std::string viewer = testsupport::readFile(outputFolder() + "/logs/viewer.log");
    EXPECT_TRUE(page.playing()) << page.log() << "built-in viewer:\n" << viewer;
    EXPECT_EQ(summaryLine(output, "viewer decoding video").find("  ok "), 0u) << output << viewer;
    EXPECT_EQ(code, 0) << output;
    const FlightLinkLog link = flightLinkLog();
    EXPECT_EQ(link.logins, 1) << link.text();
    EXPECT_EQ(link.fallBacks, 0) << link.text();
    // The summary counts the board's logins as the server saw them: tries
    // of one login held up while the uplink came up count once.
    std::smatch m;
    const std::string flightLink = summaryLine(output, "flight link connected");
    ASSERT_TRUE(std::regex_search(flightLink, m, std::regex(R"(after start-up, (\d+) login\(s\) in the run)")))
        << output;
    EXPECT_EQ(std::stoi(m[1]), link.logins) << output;
}

// Two pages opened in turn with no built-in viewer, the first still asking
// for a session with video (the stream held back as above) when the second
// takes the relay's name from it: both decode video. About a minute.
TEST(Simulation, TwoPagesOpenedInTurnBothGetVideo)
{
    SimulationRun run = lateStreamRun("600", "none");
    const std::string url = pageForThisHost(run);
    ASSERT_NE(url, "") << run.output();
    HostPage first(url, "/tmp/chromium-profile-first");
    const auto asking = std::chrono::steady_clock::now() + kHangGuard;
    while (first.log().find("NO VIDEO in the offer") == std::string::npos && std::chrono::steady_clock::now() < asking)
        first.read(5s);
    ASSERT_NE(first.log().find("NO VIDEO in the offer"), std::string::npos) << first.log();
    HostPage second(url, "/tmp/chromium-profile-second");
    readUntilAllPlay({&first, &second}, kHangGuard);
    run.signalGroup(SIGINT);
    EXPECT_EQ(run.finish(kHangGuard), 128 + SIGINT) << run.output();
    EXPECT_TRUE(first.playing()) << "first:\n" << first.log() << "second:\n" << second.log();
    EXPECT_TRUE(second.playing()) << "first:\n" << first.log() << "second:\n" << second.log();
}

// scripts/test.sh lists the files under the host's fixed paths before and
// after the tests (scripts/host-files.sh) and fails, naming them, when the
// lists differ. A person's run of scripts/run.sh beside the tests (its root
// folder /tmp/tarvex-simulation.*) changes nothing of that list; a file a
// test writes to a fixed path, and the root folder of a run of the tests'
// own, do. Both runs are stopped during start-up.
TEST(Simulation, TheHostCheckCountsTheTestsRunsAndNotAPersons)
{
    const std::string started = "starting (Ctrl-C stops it at any moment)";
    const auto before = hostFiles();
    SimulationRun person({"--out", outputFolder() + "/person"}, {.root = ""});
    ASSERT_TRUE(person.readUntil(started, kHangGuard)) << person.output();
    EXPECT_EQ(foldersInTmp("tarvex-simulation.").size(), 1u);
    EXPECT_EQ(changedPaths(before, hostFiles()), std::set<std::string>{});

    SimulationRun tests({"--out", outputFolder() + "/tests"});
    ASSERT_TRUE(tests.readUntil(started, kHangGuard)) << tests.output();
    const auto ownRoot = foldersInTmp("tarvex-test-simulation.");
    ASSERT_EQ(ownRoot.size(), 1u);
    testsupport::writeFile("/opt/tarvex/written-by-a-test", "on a fixed path\n");
    const auto changed = changedPaths(before, hostFiles());
    EXPECT_EQ(changed.count("/opt/tarvex/written-by-a-test"), 1u) << ::testing::PrintToString(changed);
    EXPECT_EQ(changed.count(ownRoot[0] + "/"), 1u) << ::testing::PrintToString(changed);
    for (const auto& path : changed)
        EXPECT_EQ(path.rfind("/tmp/tarvex-simulation.", 0), std::string::npos) << path;

    person.signalGroup(SIGINT);
    tests.signalGroup(SIGINT);
    EXPECT_EQ(person.finish(kHangGuard), 0) << person.output();
    EXPECT_EQ(tests.finish(kHangGuard), 0) << tests.output();
}

// A page alone, in the relay and holding its name, plays; then its session
// breaks under it, and it asks for a new one (as the same viewer, on its
// open relay socket) and plays again, each time: its TCP connection to the
// run's TURN host port reset (the relayed path and its allocation gone), and
// the browser frozen for 20 s (SIGSTOP, then SIGCONT), long enough for the
// session to end on the board's side. The limits only guard a hang. About
// two minutes.
TEST(Simulation, APageWhoseSessionBreaksAsksAgainAndPlays)
{
    SimulationRun run({"--for", "600", "--out", outputFolder(), "--viewer", "none", "--ground-station", "none",
                       "--sms", "0"});
    const std::string url = pageForThisHost(run);
    ASSERT_NE(url, "") << run.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(turn=127\.0\.0\.1:(\d+))"))) << url;
    const std::string turnPort = m[1];
    HostPage page(url);
    readUntilAllPlay({&page}, kHangGuard);
    ASSERT_TRUE(page.playing()) << page.log();

    struct Fault {
        const char* name;
        std::function<void()> cause;
    };
    const std::vector<Fault> faults{
        // The browser's own connections: those whose destination is the
        // forwarded port (the forwarder's accepted ones have it as source).
        {"TURN connection reset",
         [&] {
             testsupport::PeerProcess reset(
                 {"sh", "-c", "ss -K -H -t dst 127.0.0.1 dport = :" + turnPort + " 2>&1"});
             std::string killed;
             while (auto l = reset.readLine(10s))
                 killed += *l + "\n";
             EXPECT_EQ(reset.wait(10s), 0) << killed;
             EXPECT_NE(killed, "") << "no connection to the TURN port " << turnPort;
         }},
        {"browser frozen for 20 s",
         [&] {
             const auto browser = page.processes();
             for (pid_t pid : browser)
                 ::kill(pid, SIGSTOP);
             // The fault's own length, not a wait for anything.
             std::this_thread::sleep_for(20s);
             for (pid_t pid : browser)
                 ::kill(pid, SIGCONT);
         }},
    };
    for (const auto& fault : faults) {
        const size_t mark = page.log().size();
        const int telemetry = page.telemetry();
        fault.cause();
        const auto end = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < end &&
               !(playsAgainSince(page.log(), mark) && page.telemetry() > telemetry))
            page.read(5s);
        const std::string since = page.log().substr(mark);
        EXPECT_TRUE(playsAgainSince(page.log(), mark)) << fault.name << ", since:\n" << since;
        EXPECT_NE(since.find("ASKING AGAIN: the session ended"), std::string::npos)
            << fault.name << ", since:\n" << since;
        EXPECT_GT(page.telemetry(), telemetry) << fault.name << ", since:\n" << since;
        std::cout << "after the " << fault.name << ":\n" << since;
        // A page that did not recover would not after the next fault either.
        if (::testing::Test::HasFailure())
            break;
    }
    run.signalGroup(SIGINT);
    EXPECT_EQ(run.finish(kHangGuard), 128 + SIGINT) << run.output();
}
