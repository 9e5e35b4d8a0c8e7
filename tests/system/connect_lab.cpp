/*
 * Test bench for tarvex-connect: shell helpers run bench tools with the sanitizer's leak check
 * off, Network builds wwan0, the "peer" namespace, a DHCP server and a raw-IP file system, and
 * RoutedServer listens behind a route only a lease supplies. Screen and register checks read the
 * I2C double's dumped state. Program runs the real binary and a reader thread collects its output
 * into a line list under a mutex, which waitFor scans from a cursor and wait() drains after exit.
 * Network must exist before RoutedServer.
 */
#include "connect_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.h"
#include "i2c_double_state.h"
#include "tarvex/command_runner.h"
#include "wait_until.h"

namespace connectlab {

void PanelBench::SetUp()
{
    // Declares the panel's devices on bus 0 before each test starts the program.
    testsupport::useI2cBuses(kPanelBuses);
}

namespace {
const std::string kPeers = TARVEX_PEERS_DIR;
constexpr const char* kToolDir = "/tmp/connect-tools";
constexpr const char* kDownAtNextLease = "/tmp/connect-tools/down-at-next-lease";

std::chrono::milliseconds left(std::chrono::steady_clock::time_point end)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Clamped at zero, so a passed deadline gives an immediate, not negative, wait.
    return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
}
}  // namespace

// In the sanitizer build every child gets the sanitizer runtime preloaded;
// the tools of the bench (ip, busybox, python) are not ours to leak-check.
std::string quietTool(const std::string& command)
{
    // ${ASAN_OPTIONS:+...:} adds a colon only when options exist: unset gives "detect_leaks=0",
    // "halt_on_error=1" gives "halt_on_error=1:detect_leaks=0".
    return "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; " + command;
}

void sh(const std::string& command)
{
    if (std::system(quietTool(command).c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Concatenates the captured output; the exit status is not looked at.
std::string output(const std::string& command)
{
    std::string text;
    for (const auto& piece : execute_command_ret(quietTool(command).c_str()).output)
        text += piece;
    return text;
}

Network::Network(bool wan)
{
    // The modem's /sys/class tmpfs hides the namespace's network devices:
    // a sysfs of our own brings them back.
    mkdir("/tmp/realsys", 0755);
    // Clears mounts and a namespace left by an earlier test; errors are ignored because usually
    // there is nothing to remove.
    std::system(quietTool("umount /tmp/realsys 2>/dev/null").c_str());
    sh("mount -t sysfs sysfs /tmp/realsys");
    mkdir("/sys/class/net", 0755);
    sh("mount --bind /tmp/realsys/class/net /sys/class/net");
    std::system(quietTool("ip netns del peer 2>/dev/null").c_str());
    sh("ip netns add peer && ip -n peer link set lo up");
    if (wan) {
        addWan();
        sh("ip link set wwan0 up");
    }
    testsupport::writeFile("/etc/udhcpc/default.script", testsupport::readFile(kPeers + "/udhcpc_default.script"),
                           0755);
    // The program runs udhcpc from PATH: this one is the system's, without
    // the leak check of the sanitizer runtime it inherits.
    mkdir(kToolDir, 0755);
    // A stale marker would set wwan0 down at the very first lease; only setDownAtNextLease creates
    // it.
    std::remove(kDownAtNextLease);
    // The wrapper's rm succeeds only while the marker exists, so exactly one udhcpc run after
    // setDownAtNextLease takes the link down, then every run execs the system udhcpc with the same
    // arguments.
    testsupport::writeFile(std::string(kToolDir) + "/udhcpc",
                           "#!/bin/sh\n" +
                               quietTool(std::string("if rm ") + kDownAtNextLease +
                                         " 2>/dev/null; then ip link set wwan0 down; fi; exec /usr/sbin/udhcpc \"$@\"") +
                               "\n",
                           0755);
}

Network::~Network()
{
    // Teardown runs in reverse: DHCP server first, the raw-IP mount detached lazily before its
    // process goes, then wwan0 (taking wpeer with it) and the namespace, and last the sysfs mounts
    // the constructor made.
    m_dhcp.reset();
    if (m_rawIp) {
        std::system(quietTool("umount -l /sys/class/net/wwan0 2>/dev/null").c_str());
        m_rawIp.reset();
    }
    std::system(quietTool("ip link del wwan0 2>/dev/null; ip netns del peer 2>/dev/null").c_str());
    std::system(quietTool("umount -l /sys/class/net 2>/dev/null; umount -l /tmp/realsys 2>/dev/null").c_str());
}

void Network::addWan()
{
    // wpeer is created directly inside "peer", so only wwan0 stays in the test's namespace.
    sh("ip link add wwan0 type veth peer name wpeer netns peer");
    sh("ip -n peer addr add 10.64.0.1/24 dev wpeer && ip -n peer link set wpeer up");
}

void Network::recreateWan()
{
    // The peer end goes with wwan0, and with it the server's socket.
    const bool serving = m_dhcp.has_value();
    m_dhcp.reset();
    sh("ip link del wwan0");
    addWan();
    if (serving)
        startDhcp(m_dns, m_routes);
}

void Network::startDhcp(const std::vector<std::string>& dns, const std::string& routes)
{
    m_dns = dns;
    m_routes = routes;
    // sh runs the script as $0 with the rest as "$@", DHCP_ROUTES in its environment; routes sit
    // inside single quotes, so they may hold none. The DNS servers follow the lease file as extra
    // arguments.
    std::vector<std::string> argv{"/bin/sh", "-c", quietTool("DHCP_ROUTES='" + routes + "' exec \"$0\" \"$@\""), kPeers + "/dhcp_server.sh", "peer", "wpeer", "10.64.0.10", "10.64.0.20", kLeaseFile};
    argv.insert(argv.end(), dns.begin(), dns.end());
    m_dhcp.emplace(argv);
    if (!m_dhcp->waitFor("serving", testsupport::kPeerReadyLimit))
        throw std::runtime_error("udhcpd did not start");
}

void Network::mountRawIp(const std::string& initial)
{
    if (m_rawIp) {
        std::system(quietTool("umount -l /sys/class/net/wwan0 2>/dev/null").c_str());
        m_rawIp.reset();
    }
    std::remove(kRawIpLog);
    m_rawIp.emplace(std::vector<std::string>{"/bin/sh", "-c", quietTool("exec \"$0\" \"$@\""), "/usr/bin/python3",
                                             kPeers + "/raw_ip_fs.py", "/sys/class/net/wwan0",
                                             "/tmp/realsys/class/net/wwan0/flags", kRawIpLog, initial});
    if (!m_rawIp->waitFor("mounting", testsupport::kPeerReadyLimit))
        throw std::runtime_error("raw-IP file system did not start");
    // "mounting" only says the process started; reading `initial` plus a newline back through the
    // path, every 50 ms, proves the mount is in place.
    if (!testsupport::waitUntil(
            [&] { return testsupport::readFile("/sys/class/net/wwan0/qmi/raw_ip") == initial + "\n"; },
            testsupport::kPeerReadyLimit, 50ms))
        throw std::runtime_error("raw-IP file system not mounted");
}

void Network::setDownAtNextLease()
{
    testsupport::writeFile(kDownAtNextLease, "");
}

std::vector<nlohmann::json> Network::rawIpWrites() const
{
    std::vector<nlohmann::json> writes;
    std::istringstream in(testsupport::readFile(kRawIpLog));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            writes.push_back(nlohmann::json::parse(line));
    return writes;
}

std::string Network::leases()
{
    if (m_dhcp)
        kill(m_dhcp->pid(), SIGUSR1);  // udhcpd writes its lease file on SIGUSR1
    // A fixed 200 ms for udhcpd to write the file; with no server the file is read as it stands.
    usleep(200000);
    return output(std::string("busybox dumpleases -f ") + kLeaseFile);
}

std::string Network::wanAddress()
{
    return output("ip -4 -o addr show dev wwan0");
}

RoutedServer::RoutedServer()
{
    // The address lives on the peer's loopback, so the test's namespace reaches it only through a
    // route via wpeer.
    sh("ip -n peer addr add 10.66.0.1/24 dev lo");
    m_listener.emplace(std::vector<std::string>{"/bin/sh", "-c", quietTool("exec ip netns exec peer \"$0\" \"$@\""),
                                                "/usr/bin/python3", kPeers + "/tcp_listener.py", "10.66.0.1", "8000"});
    if (!m_listener->waitFor("listening", testsupport::kPeerReadyLimit))
        throw std::runtime_error("the routed server did not start");
}

std::string RoutedServer::connectFromHere()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    // A hang guard: without the route the connect fails at once.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(8000);
    inet_pton(AF_INET, "10.66.0.1", &server.sin_addr);
    const int connected = connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    // errno is saved before close, which may change it.
    const int error = errno;
    close(fd);
    if (connected != 0)
        return std::string("connect: ") + std::strerror(error);
    const auto accepted = m_listener->waitFor("accepted ", testsupport::kPeerReadyLimit);
    // substr(9) drops "accepted ", leaving the source address the listener printed.
    return accepted ? accepted->substr(9) : "not accepted";
}

std::string compareScreen(const std::string& name)
{
    testsupport::dumpI2cState();
    const auto screen = testsupport::readI2cState(0, 0x3c);
    std::string picture;
    for (const auto& row : screen.ram)
        picture += row + "\n";
    // The PNG and text are written before comparing, so they exist whether or not the test passes.
    const std::string artifacts = std::string(TARVEX_TEST_BINARY_DIR) + "/connect-screens";
    mkdir(artifacts.c_str(), 0755);
    testsupport::writeFile(artifacts + "/" + name + ".png", testsupport::readFile(testsupport::i2cStatePath(0, 0x3c) + ".png"));
    testsupport::writeFile(artifacts + "/" + name + ".txt", picture);
    const std::string golden = std::string(TARVEX_TEST_SOURCE_DIR) + "/connect/golden/" + name + ".txt";
    if (std::getenv("TARVEX_UPDATE_GOLDEN")) {
        testsupport::writeFile(golden, picture);
        return {};
    }
    const std::string expected = testsupport::readFile(golden);
    if (expected == picture)
        return {};
    std::string diff = "screen differs from " + golden + " (picture in " + artifacts + ")\n";
    std::istringstream a(expected), b(picture);
    std::string ra, rb;
    // Rows of the current picture are walked; a golden file with fewer rows compares the missing
    // ones as empty, e.g. "row 5:\n  want \n  have ##..".
    for (int row = 0; std::getline(b, rb); ++row) {
        if (!std::getline(a, ra))
            ra.clear();
        if (ra != rb)
            diff += "row " + std::to_string(row) + ":\n  want " + ra + "\n  have " + rb + "\n";
    }
    return diff;
}

int selectedRegister()
{
    testsupport::dumpI2cState();
    const auto sim = testsupport::readI2cState(0, 0x3b);
    const auto it = sim.regs.find(0x21);
    // -1 when the SIM device at 0x3b has no value for 0x21 in the dump.
    return it == sim.regs.end() ? -1 : it->second;
}

bool isTheProgram(pid_t pid)
{
    std::error_code gone;
    // The error_code form makes an exited pid give an empty path, hence false, instead of
    // throwing.
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
    return std::filesystem::path(exe).filename() == "tarvex-connect";
}

bool runsItsOwnCode(pid_t pid)
{
    if (!isTheProgram(pid))
        return false;
    const std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto mask = [&](const char* name) {
        const auto at = status.find(name);
        // at + 8 skips the label and its tab, and the next 16 characters are the hex mask.
        return at == std::string::npos ? 0ULL : std::stoull(status.substr(at + 8, 16), nullptr, 16);
    };
    // Signal n is bit n-1: SIGINT (2) is bit 1 and SIGTERM (15) bit 14, so stops is 0x4002; both
    // must be blocked, or both caught.
    const unsigned long long stops = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1));
    return (mask("SigBlk:\t") & stops) == stops || (mask("SigCgt:\t") & stops) == stops;
}

void writeSettings(int selectedSim, long long timeout, int rcChannelOverride)
{
    const nlohmann::json params = {
        {"externalModuleSettings",
         {{"selected_sim", selectedSim}, {"timeout", timeout}, {"rc_channel_override", rcChannelOverride}}}};
    // The whole file is replaced, dropping any other settings.
    testsupport::writeFile("/opt/tarvex/params.json", params.dump());
}

SettingsLockHolder::SettingsLockHolder()
{
    // Append mode takes the lock without truncating the settings; "locked" is printed only after
    // flock returns, so the constructor returns with the lock held.
    m_holder.emplace(std::vector<std::string>{
        "/bin/sh", "-c",
        quietTool("exec /usr/bin/python3 -c 'import fcntl, time\n"
                  "f = open(\"/opt/tarvex/params.json\", \"a\")\n"
                  "fcntl.flock(f, fcntl.LOCK_EX)\n"
                  "print(\"locked\", flush=True)\n"
                  "time.sleep(600)\n'")});
    if (!m_holder->waitFor("locked", testsupport::kPeerReadyLimit))
        throw std::runtime_error("the settings lock holder did not start");
}

void SettingsLockHolder::release()
{
    // Safe to call twice; the destructor calls it after any explicit release.
    if (!m_holder)
        return;
    kill(m_holder->pid(), SIGKILL);
    m_holder->wait(5s);
    m_holder.reset();
}

Program::Program(const std::string& device, const std::vector<std::string>& extra, const std::string& environment)
{
    // kToolDir first in PATH makes the program find the udhcpc wrapper; exec lets the shell become
    // the program, keeping the pid. The device is single-quoted; extra arguments are split by the
    // shell, and 2>&1 sends the log into the read stream.
    std::string command = std::string("PATH=") + kToolDir + ":$PATH " + environment + " exec " + TARVEX_CONNECT_BIN +
                          " -v -D '" + device + "'";
    for (const auto& arg : extra)
        command += " " + arg;
    command += " 2>&1";
    m_peer.emplace(std::vector<std::string>{"/bin/sh", "-c", command});
    // Started after m_peer exists, since readOutput reads from it.
    m_reader = std::thread([this] { readOutput(); });
}

Program::~Program()
{
    // wait(0ms) returning -1 means still running, so the process is killed first; the reader then
    // leaves within one 100 ms read.
    if (m_peer->wait(0ms) == -1) {
        kill(m_peer->pid(), SIGKILL);
        m_peer->wait(5s);
    }
    m_stop = true;
    m_reader.join();
}

void Program::readOutput()
{
    while (!m_stop) {
        auto line = m_peer->readLine(100ms);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (line)
            m_lines.push_back(*line);
        else if (m_peer->outputEnded()) {
            m_ended = true;
            m_changed.notify_all();
            return;
        }
        // Waiters are woken after every read, time-outs included, so their predicates are checked
        // again.
        m_changed.notify_all();
    }
}

bool Program::waitFor(const std::string& fragment, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        // The cursor moves past every line looked at, so a matched line is never found again:
        // after lines "a", "b x", waitFor("x") leaves it at 2 and a second waitFor("x") needs a
        // new line.
        for (; m_cursor < m_lines.size(); ++m_cursor)
            if (m_lines[m_cursor].find(fragment) != std::string::npos) {
                ++m_cursor;
                return true;
            }
        return false;
    });
}

int Program::count(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    // Counts over all lines, regardless of the cursor.
    for (const auto& line : m_lines)
        n += line.find(fragment) != std::string::npos;
    return n;
}

std::vector<std::string> Program::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void Program::signal(int number)
{
    kill(m_peer->pid(), number);
}

int Program::wait(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    const int code = m_peer->wait(timeout);
    if (code == -1)
        return -1;
    m_endedAt = std::chrono::steady_clock::now();
    // What the program wrote before it ended is still in the pipe.
    std::unique_lock<std::mutex> lock(m_mutex);
    // The reader may still be draining the pipe; this waits up to the rest of the time-out plus
    // 500 ms for it to reach the end, and returns the exit code even if it did not.
    m_changed.wait_for(lock, left(end) + 500ms, [this] { return m_ended; });
    return code;
}

}  // namespace connectlab
