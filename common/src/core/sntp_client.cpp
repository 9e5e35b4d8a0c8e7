/*
 * Asks an SNTP server for the time over UDP and, when run as root, sets the system clock and
 * timezone from it. ntp_client picks the server and calls get_ntp_time, which resolves the host,
 * sends one request on a connected socket with five-second timeouts and checks the reply with
 * parse_sntp_reply. It then calls set_system_time and set_timezone. The timezone change validates
 * the zone name, checks for a regular file under the zoneinfo directory and replaces the localtime
 * link by rename. Failures are printed to stderr and reported as 0 or -1.
 */
#include "tarvex/sntp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tarvex/sntp_packet.h"

namespace {

constexpr int kTimeoutSeconds = 5;
constexpr std::uint16_t kNtpPort = 123;
// Seconds from 1900 (NTP's epoch) to 1970 (Unix's).
constexpr std::uint32_t kNtpToUnix = 2208988800u;
constexpr const char* kDefaultServer = "pool.ntp.org";
constexpr const char* kClientZone = "Europe/Moscow";
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";
constexpr const char* kLocaltime = "/etc/localtime";

// Owns a socket descriptor and closes it at scope exit, so every early return in get_ntp_time
// releases the socket; copying is deleted so the descriptor is closed once.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// For example, {5, 250000} gives 5.25.
double toSeconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool resolve(const char* host, sockaddr_in& addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A null host is reported as EAI_NONAME without calling getaddrinfo.
    const int rc = host ? ::getaddrinfo(host, nullptr, &hints, &found) : EAI_NONAME;
    if (rc != 0 || !found) {
        std::fprintf(stderr, "Failed to resolve host '%s': %s\n", host ? host : "(null)", ::gai_strerror(rc));
        return false;
    }
    // Only the first IPv4 result is used, and its port is replaced by 123.
    addr = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    addr.sin_port = htons(kNtpPort);
    ::freeaddrinfo(found);
    return true;
}

// A zone name as tzdata spells them ("Europe/Moscow", "Etc/GMT+3"): relative,
// no "." or ".." component, no character a path or a shell would read
// specially, and short enough that the path is never cut.
bool validZone(const char* zone)
{
    // The length bound keeps the zone directory plus the name within 255 characters.
    if (!zone || !*zone || std::strlen(zone) + std::strlen(kZoneDir) > 255)
        return false;
    const std::string_view name(zone);
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '_' || c == '-' || c == '+' || c == '.';
        if (!plain)
            return false;
    }
    // Splits on '/' and rejects empty parts, so a leading, trailing or doubled slash fails:
    // "Europe//Moscow" yields an empty part.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// Points `link` at `target` in one step: a new link under a temporary name,
// renamed over the old one, so "/etc/localtime" never goes missing.
int replaceSymlink(const std::string& target, const char* link)
{
    // The pid plus a per-process counter keeps temporary names distinct across processes and
    // across calls.
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        std::string(link) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    ::unlink(temporary.c_str());
    // symlink fails when the name already exists, so the leftover temporary is unlinked first.
    if (::symlink(target.c_str(), temporary.c_str()) != 0)
        return -1;
    if (::rename(temporary.c_str(), link) != 0) {
        // errno is saved across the cleanup unlink, so the caller's perror reports the rename
        // failure.
        const int err = errno;
        ::unlink(temporary.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

void printTime(const char* label, time_t t)
{
    char text[64] = {};
    // ctime_r's text already ends in a newline; the fallback prints the raw seconds with its own
    // newline.
    if (::ctime_r(&t, text))
        std::printf("%s: %s", label, text);
    else
        std::printf("%s: %lld\n", label, static_cast<long long>(t));
}

}  // namespace

int set_socket_timeout(int fd, int seconds)
{
    // Both directions get the limit, so neither send nor recv blocks longer than the given number
    // of seconds.
    const timeval tv{seconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        std::perror("setsockopt SO_RCVTIMEO failed");
        return -1;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
        std::perror("setsockopt SO_SNDTIMEO failed");
        return -1;
    }
    return 0;
}

// Returns the server's Unix seconds, or 0 on any failure. When offset is non-null, it receives the
// server time minus the midpoint of the local send and receive times.
time_t get_ntp_time(const char* server, double* offset)
{
    Descriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        std::perror("socket creation failed");
        return 0;
    }
    if (set_socket_timeout(sock.get(), kTimeoutSeconds) < 0)
        return 0;
    sockaddr_in addr{};
    if (!resolve(server, addr))
        return 0;
    // Connected, the socket takes datagrams from the server asked only: an
    // answer forged from anywhere else never reaches us.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("connect failed");
        return 0;
    }

    // Only the first byte carries the request header; the rest of the packet is zero.
    std::uint8_t request[kSntpPacketSize] = {kSntpRequestHeader};
    timeval sent{};
    ::gettimeofday(&sent, nullptr);
    if (::send(sock.get(), request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            std::fprintf(stderr, "Send timeout reached (%d seconds)\n", kTimeoutSeconds);
        else
            std::perror("sendto failed");
        return 0;
    }

    const timeval wait{kTimeoutSeconds, 0};
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) < 0) {
        std::perror("setsockopt SO_RCVTIMEO failed");
        return 0;
    }
    // One byte more than a packet, so an over-long datagram shows as such.
    std::uint8_t answer[kSntpPacketSize + 1] = {};
    // A datagram longer than a packet makes n one greater than the packet size, and
    // parse_sntp_reply then rejects it.
    const ssize_t n = ::recv(sock.get(), answer, sizeof answer, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            std::fprintf(stderr, "Receive timeout reached (%d seconds)\n", kTimeoutSeconds);
        else
            std::perror("recvfrom failed");
        return 0;
    }
    timeval received{};
    ::gettimeofday(&received, nullptr);

    const SntpReply reply = parse_sntp_reply(answer, static_cast<std::size_t>(n));
    if (reply.fault) {
        std::fprintf(stderr, "Invalid reply from NTP server: %s\n", reply.fault);
        return 0;
    }
    // 32-bit arithmetic, so the time stays right past NTP's 2036 wrap.
    const std::uint32_t unix_seconds = reply.seconds - kNtpToUnix;
    if (offset) {
        // The fraction counts units of 2^-32 s, so 0x80000000 adds 0.5 s. With sent at 10.0,
        // received at 10.2 and the server at 10.3, the offset is 10.3 - 10.1 = 0.2 s.
        const double server_time = static_cast<double>(unix_seconds) + reply.fraction / 4294967296.0;
        *offset = server_time - (toSeconds(sent) + toSeconds(received)) / 2;
    }
    return static_cast<time_t>(unix_seconds);
}

int set_system_time(long seconds)
{
    // Only whole seconds are set; the fraction and the measured offset are not applied.
    const timeval tv{seconds, 0};
    if (::settimeofday(&tv, nullptr) != 0) {
        std::perror("settimeofday failed");
        return -1;
    }
    return 0;
}

int set_timezone(const char* zone)
{
    if (!validZone(zone)) {
        std::fprintf(stderr, "Invalid timezone name '%s'\n", zone ? zone : "(null)");
        return -1;
    }
    const std::string path = std::string(kZoneDir) + zone;
    struct stat st{};
    // stat follows links, so a zone file that is a link to a regular file passes, while a
    // directory such as "Europe" fails.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "Timezone file '%s' does not exist\n", path.c_str());
        return -1;
    }
    // TZ and tzset are changed only once the link is in place, so this process follows the new
    // zone too.
    if (replaceSymlink(path, kLocaltime) != 0) {
        std::perror("Failed to set timezone");
        return -1;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
    return 0;
}

int ntp_client(int argc, char** argv)
{
    // A non-null argv[1] overrides the default pool server.
    const char* server = argc > 1 && argv && argv[1] ? argv[1] : kDefaultServer;
    std::printf("Using NTP server: %s\n", server);
    std::printf("Timeout settings: send=%ds, recv=%ds\n", kTimeoutSeconds, kTimeoutSeconds);

    double offset = 0;
    const time_t server_time = get_ntp_time(server, &offset);
    if (server_time == 0) {
        std::fputs("Failed to get time from NTP server\n", stderr);
        return 1;
    }
    printTime("NTP time", server_time);
    std::printf("Time difference: %.6f seconds\n", offset);
    printTime("System time before", ::time(nullptr));

    // Without root the program only prints the time and offset, then returns 0.
    if (::getuid() != 0) {
        std::puts("Run as root to set system time and timezone");
        return 0;
    }
    std::puts("Setting system time...");
    // A failed clock update is printed but does not stop the timezone step, and the function still
    // returns 0.
    if (set_system_time(static_cast<long>(server_time)) == 0)
        std::puts("System time updated successfully");
    std::printf("Setting timezone to %s...\n", kClientZone);
    if (set_timezone(kClientZone) == 0)
        std::puts("Timezone updated successfully");
    return 0;
}
