#include "flight_link_lab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "gpio_double.h"

namespace lab {

namespace {

const std::string kPeers = TARVEX_PEERS_DIR;

std::string readAll(const std::string& path)
{
    return testsupport::readFile(path);
}

// Whether something holds the UDP address "HOST:PORT" (a bind of our own
// there fails as taken).
bool udpAddressTaken(const std::string& address)
{
    const auto colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

}  // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

Process::Process(const std::vector<std::string>& argv, const std::string& output_path, bool keep_preload)
    : m_output_path(output_path)
{
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        setpgid(0, 0);
        if (!keep_preload)
            unsetenv("LD_PRELOAD");
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
}

Process::~Process()
{
    if (!m_reaped && m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        waitExit(5000ms);
    }
}

void Process::signal(int number)
{
    ::kill(m_pid, number);
}

int Process::waitExit(std::chrono::milliseconds timeout)
{
    if (!m_reaped) {
        const bool ended = waitUntil(
            [this] {
                const pid_t done = waitpid(m_pid, &m_status, WNOHANG);
                return done == m_pid;
            },
            timeout);
        if (!ended)
            return -1;
        m_reaped = true;
    }
    if (WIFEXITED(m_status))
        return WEXITSTATUS(m_status);
    return 128 + WTERMSIG(m_status);
}

bool Process::running()
{
    return waitExit(0ms) == -1;
}

std::string Process::output() const
{
    return readAll(m_output_path);
}

Peer::Peer(const std::string& name, const std::vector<std::string>& argv, const Json& scenario)
    : m_log_path("/tmp/peer-" + name + ".log")
{
    ::unlink(m_log_path.c_str());
    testsupport::writeFile("/tmp/peer-" + name + ".json", scenario.dump());
    m_process = std::make_unique<Process>(argv, "/tmp/peer-" + name + ".out");
}

std::unique_ptr<Peer> Peer::serial(const std::string& name, const std::string& link, const std::string& mode,
                                   const Json& scenario)
{
    const std::string command = "node " + kPeers + "/serial_peer.js --mode " + mode +
                                " --scenario /tmp/peer-" + name + ".json --log /tmp/peer-" + name + ".log";
    std::unique_ptr<Peer> peer(new Peer(
        name, {"socat", "PTY,raw,echo=0,link=" + link, "EXEC:" + command}, scenario));
    if (!waitUntil([&] { return ::access(link.c_str(), F_OK) == 0; }, 5000ms))
        throw std::runtime_error("no pseudo-terminal at " + link);
    return peer;
}

std::unique_ptr<Peer> Peer::udp(const std::string& name, const std::string& how, const std::string& address,
                                const Json& scenario)
{
    std::unique_ptr<Peer> peer(new Peer(name,
                                        {"node", kPeers + "/udp_peer.js", "--" + how, address, "--scenario",
                                         "/tmp/peer-" + name + ".json", "--log", "/tmp/peer-" + name + ".log"},
                                        scenario));
    // A listening peer is ready once its socket is bound; one that connects
    // sends first, so whoever it talks to sees it start.
    if (how == "listen")
        waitUntil([&] { return udpAddressTaken(address); }, 5s);
    return peer;
}

Peer::~Peer() = default;

std::vector<Json> Peer::log() const
{
    std::vector<Json> lines;
    std::istringstream in(readAll(m_log_path));
    std::string line;
    while (std::getline(in, line)) {
        auto parsed = Json::parse(line, nullptr, false);
        if (!parsed.is_discarded())
            lines.push_back(std::move(parsed));
    }
    return lines;
}

std::vector<Json> Peer::received() const
{
    std::vector<Json> frames;
    for (const auto& line : log()) {
        if (line.value("event", "") != "rx")
            continue;
        if (line.contains("frame")) {
            Json frame = line["frame"];
            frame["t"] = line["t"];
            if (line.contains("port"))
                frame["port"] = line["port"];
            frames.push_back(frame);
        } else {
            frames.push_back(line);
        }
    }
    return frames;
}

std::vector<std::string> Peer::sentHex() const
{
    std::vector<std::string> sent;
    for (const auto& line : log())
        if (line.value("event", "") == "tx")
            sent.push_back(line["hex"]);
    return sent;
}

FlightLinkLab::FlightLinkLab(const Json& settings, const std::string& server_url)
{
    Json params = {{"mavSerialPath", "/tmp/fc-mavlink"},
                   {"mavBaud", 115200},
                   {"crsfSerialPath", ""},
                   {"loggerSettings", {{"logLevel", 0}, {"maxSizeKB", 1024}, {"maxFiles", 2}}}};
    params.merge_patch(settings);
    testsupport::writeFile("/opt/tarvex/params.json", params.dump(2), 0600);
    testsupport::writeFile("/opt/tarvex/constants.json", Json{{"serverUrl", server_url}}.dump());
    m_init.addAllServices();
    // A blank status record: one left by an earlier program of the same test
    // must not pass for this one's.
    tarvex::SharedExternalModule::write(tarvex::ExternalModuleData{});
    // The bind button (the board's line 37 of gpiochip0, active low) starts released.
    gpiodouble::reset();
    gpiodouble::setInput("gpiochip0", 37, 1);
}

FlightLinkLab::~FlightLinkLab()
{
    if (!m_program)
        return;
    // A program still running stops as its init script would stop it, so a
    // sanitizer build gets to report leaks; any sanitizer report fails the test.
    if (m_program->running()) {
        m_program->signal(SIGTERM);
        m_program->waitExit(10s);
    }
    const std::string log = programLog();
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(log.find(report), std::string::npos) << log;
    m_program.reset();
}

void FlightLinkLab::publishImei(std::uint64_t imei)
{
    tarvex::SharedModemData::write(tarvex::ModemData{imei});
}

void FlightLinkLab::start()
{
    m_program = std::make_unique<Process>(std::vector<std::string>{TARVEX_PROGRAM, "-v"}, "/tmp/tarvex.out", true);
}

bool FlightLinkLab::startConnected(std::uint64_t imei)
{
    publishImei(imei);
    start();
    // Generous: a loaded machine or a sanitizer build starts slowly.
    return waitForStatus("Connected", 25s);
}

bool FlightLinkLab::logHas(const std::string& text) const
{
    return programLog().find(text) != std::string::npos;
}

std::size_t FlightLinkLab::logCount(const std::string& text) const
{
    const std::string log = programLog();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

bool FlightLinkLab::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return logHas(text); }, timeout);
}

tarvex::ExternalModuleData FlightLinkLab::record() const
{
    tarvex::ExternalModuleData data{};
    tarvex::SharedExternalModule::read(data);
    return data;
}

bool FlightLinkLab::waitForStatus(const std::string& status, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return std::string(record().status_str) == status; }, timeout);
}

Json acceptingServer(const Json& steps)
{
    return {{"auth", {{{"after", 0}, {"resp_type", 0}}}}, {"steps", steps}};
}

std::vector<Json> withId(const std::vector<Json>& frames, int msgid)
{
    std::vector<Json> found;
    for (const auto& frame : frames)
        if (frame.value("msgid", -1) == msgid)
            found.push_back(frame);
    return found;
}

void sendDatagram(const std::string& host, int port, const std::vector<unsigned char>& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

}  // namespace lab
