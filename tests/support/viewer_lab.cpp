/*
 * Test helpers for a viewer: a veth pair into the viewer's own network namespace, loopback UDP
 * sockets, Opus sample files cut from ffmpeg's RTP output, and shell commands and an NSS trust
 * store for headless chromium. Parsers read what viewers print: frame counts, hex payloads and
 * console-wrapped viewer lines. makeViewerVeth must run before moveVethIntoViewer.
 */
#include "viewer_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "peer_process.h"
#include "wait_until.h"

namespace testsupport {

namespace {

std::string percentEncoded(const std::string& text)
{
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The link's target names the namespace, so two processes share one exactly when the strings are
// equal.
std::string netnsOf(pid_t pid)
{
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net").string();
}

}  // namespace

void makeViewerVeth()
{
    runOrThrow("ip link set lo up && ip link add rv0 type veth peer name rv1 && ip addr add 10.77.0.1/24 dev rv0 && "
        "ip link set rv0 up", CommandOutput::Shown);
}

void moveVethIntoViewer(pid_t pid)
{
    const auto own = netnsOf(getpid());
    // Moving rv1 before the viewer has unshared would leave it in our own namespace, so this waits
    // until the links differ.
    if (!waitUntil([&] { return netnsOf(pid) != own; }, kPeerReadyLimit))
        throw std::runtime_error("the viewer has no network namespace of its own");
    runOrThrow("ip link set rv1 netns " + std::to_string(pid), CommandOutput::Shown);
    // The moved rv1 arrives down and without an address; nsenter sets it and lo up from inside the
    // viewer's namespace.
    runOrThrow("nsenter -t " + std::to_string(pid) +
        " -n sh -c 'ip addr add 10.77.0.2/24 dev rv1 && ip link set rv1 up && ip link set lo up'", CommandOutput::Shown);
}

sockaddr_in loopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int loopbackUdpSocket(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopbackAddress(port);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool writeOpusSamples(int count)
{
    const int in = loopbackUdpSocket(5004);
    PeerProcess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                        "sine=frequency=440", "-t", "3", "-c:a", "libopus", "-frame_duration", "20", "-f", "rtp",
                        "rtp://127.0.0.1:5004"});
    char buffer[2048];
    int written = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (written < count && std::chrono::steady_clock::now() < deadline) {
        // Each datagram is one RTP packet; the bytes after the 12-byte fixed header are the Opus
        // frame, so shorter packets are skipped. The 100 ms receive time-out keeps the 10 s
        // deadline checked even when nothing arrives.
        const auto n = recv(in, buffer, sizeof buffer, 0);
        if (n > 12)
            std::ofstream("/sample-" + std::to_string(written++) + ".opus", std::ios::binary)
                .write(buffer + 12, n - 12);
    }
    close(in);
    return written == count;
}

bool readFrameCounts(const std::string& line, std::map<std::string, int>& frames)
{
    if (line.rfind("FRAMES", 0) != 0)
        return false;
    // Skips "FRAMES " (7 characters); each "kind=N" word sets frames[kind], e.g. "FRAMES video=30
    // audio=50" gives video 30 and audio 50.
    std::istringstream in(line.substr(7));
    std::string part;
    while (in >> part)
        frames[part.substr(0, part.find('='))] = std::stoi(part.substr(part.find('=') + 1));
    return true;
}

std::string chromiumCommand(const std::string& pageUrl, const std::string& extraFlags, const std::string& profile)
{
    std::filesystem::create_directories(profile);
    return "HOME=/tmp exec chromium --headless=new --no-sandbox --disable-gpu --disable-quic --no-first-run "
           "--disable-background-networking --disable-component-update --disable-sync "
           "--autoplay-policy=no-user-gesture-required --disable-features=WebRtcHideLocalIpsWithMdns "
           "--user-data-dir=" + profile + " --enable-logging=stderr --v=0 " +
           extraFlags + " '" + pageUrl + "' 2>&1";
}

std::string chromiumViewerCommand(const std::string& signallingUrl, int seconds, const std::string& extraFlags)
{
    const std::string page = "file://" + std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/chromium_viewer.html?seconds=" +
                             std::to_string(seconds) + "&ws=" + percentEncoded(signallingUrl);
    return chromiumCommand(page, extraFlags);
}

bool trustInChromium(const std::string& caPem)
{
    // The viewer's HOME is /tmp: chromium reads $HOME/.pki/nssdb. A fresh
    // database each time, so it trusts exactly this CA.
    const std::filesystem::path db = "/tmp/.pki/nssdb";
    std::filesystem::remove_all(db);
    std::filesystem::create_directories(db);
    const std::string dir = "sql:" + db.string();
    // -N makes an empty-password database, then -A adds the PEM with trust "C,,", a CA for TLS
    // servers; the path is single-quoted, so it can hold no quote.
    const std::string command = "certutil -N -d " + dir + " --empty-password && certutil -A -d " + dir +
                                " -n tarvex-test-ca -t C,, -i '" + caPem + "'";
    return std::system(command.c_str()) == 0;
}

std::string hexBytes(const std::string& bytes)
{
    // Two digits per byte, high nibble first: 0xA7 gives "a7".
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string viewerLine(const std::string& raw)
{
    const auto at = raw.find("VIEWER ");
    if (at == std::string::npos)
        return raw;
    // 7 skips "VIEWER "; chromium's text is cut at the quote before ", source", so ...\"VIEWER
    // STATE connected\", source: x gives "STATE connected", while aiortc lines keep their whole
    // rest.
    auto line = raw.substr(at + 7);
    if (auto end = line.find("\", source"); end != std::string::npos)
        line.resize(end);
    return line;
}

}  // namespace testsupport
