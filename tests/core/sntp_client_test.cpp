// sandbox: --net --overlay /etc --overlay /usr/share/zoneinfo
//
// A fake SNTP server listens on 127.0.0.1:123 inside the test's own network
// namespace. The real clock is never set: every call that could set it runs
// in a child that is not root or has lost CAP_SYS_TIME, checked before the
// call, and the fake then answers with the current time anyway.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "tarvex/sntp_client.h"
#include "tarvex/sntp_packet.h"

using testsupport::readFile;
using testsupport::runInChild;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Seconds from the NTP epoch (1900) to the Unix epoch (1970); adding it turns Unix seconds into
// NTP seconds.
constexpr std::uint32_t kNtpToUnix = 2208988800u;

// Stores v most significant byte first, the network byte order of NTP timestamp fields.
void putBigEndian32(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// A server answer: LI 0, version 4, mode 4, stratum 2 unless told otherwise.
Bytes serverReply(std::uint32_t ntp_seconds, std::uint32_t fraction = 0, std::uint8_t header = 0x24,
                  std::uint8_t stratum = 2)
{
    // Byte 0 packs LI (2 bits), version (3 bits) and mode (3 bits), so 0x24 is 00 100 100; byte 1
    // is the stratum; bytes 40..43 and 44..47 are the transmit timestamp's seconds and fraction;
    // every other byte stays zero.
    Bytes b(kSntpPacketSize, 0);
    b[0] = header;
    b[1] = stratum;
    putBigEndian32(b, 40, ntp_seconds);
    putBigEndian32(b, 44, fraction);
    return b;
}

std::uint32_t ntpNow(long shift = 0)
{
    // The wall clock moved by shift seconds, in NTP seconds; the uint32 cast wraps modulo 2^32, as
    // NTP's era does.
    return static_cast<std::uint32_t>(time(nullptr) + shift) + kNtpToUnix;
}

struct Datagram {
    Bytes bytes;
    bool from_elsewhere = false;  // sent from 127.0.0.1:1123 instead of :123
};

// Answers every request on 127.0.0.1:123 with its script (nothing when the
// script is empty) and records the requests.
class FakeSntpServer {
public:
    // Both sockets are bound before the thread starts, so a request sent right after construction
    // is not lost; bound throws if port 123 or 1123 is taken.
    explicit FakeSntpServer(std::vector<Datagram> script) : m_script(std::move(script))
    {
        m_server = bound(123);
        m_elsewhere = bound(1123);
        m_thread = std::thread([this] { serve(); });
    }

    ~FakeSntpServer()
    {
        // serve sees the flag within one 20 ms poll; the sockets are closed only after the join,
        // so the thread never polls a closed descriptor.
        m_stop = true;
        m_thread.join();
        close(m_server);
        close(m_elsewhere);
    }

    // Returns a copy taken under the lock, because serve appends from its own thread.
    std::vector<Bytes> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    static int bound(std::uint16_t port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error(std::string("fake server bind: ") + std::strerror(errno));
        return fd;
    }

    void serve()
    {
        // The 20 ms poll time-out lets the loop re-check m_stop; only m_server is polled, so
        // anything sent to port 1123 is never read.
        while (!m_stop) {
            pollfd p{m_server, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            std::uint8_t buf[512];
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const ssize_t n = recvfrom(m_server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
            if (n < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Each request is recorded before any answer, so requests() also counts requests
                // that got no reply.
                m_requests.emplace_back(buf, buf + n);
            }
            // Every scripted datagram goes to the requesting peer in script order, from port 1123
            // when from_elsewhere is set; an empty script answers nothing.
            for (const auto& d : m_script)
                sendto(d.from_elsewhere ? m_elsewhere : m_server, d.bytes.data(), d.bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&peer), len);
        }
    }

    std::vector<Datagram> m_script;
    int m_server = -1;
    int m_elsewhere = -1;
    std::atomic<bool> m_stop{false};
    // Mutable so that the const requests() can lock it.
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_requests;
    std::thread m_thread;
};

// Wall-clock time as fractional seconds with microsecond resolution, used to bracket a query's
// send and receive.
double now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

struct Captured {
    int code;
    std::string out;
    std::string err;
};

// Runs `body` in a child with its stdout and stderr in files.
Captured runCaptured(const std::function<int()>& body)
{
    // The redirection happens inside the child, so the test process keeps its own stdout and
    // stderr; 101 means the files could not be opened or redirected.
    const int code = runInChild([&] {
        const int out = open("/tmp/child.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open("/tmp/child.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            return 101;
        const int rc = body();
        // Flushed so that output buffered by stdio is in the files before the child returns.
        std::fflush(stdout);
        std::fflush(stderr);
        return rc;
    });
    // The files are read only after the child has finished.
    return {code, readFile("/tmp/child.out"), readFile("/tmp/child.err")};
}

// True when `field` of /proc/self/status ("CapEff", "CapPrm") holds `cap`.
bool hasCapability(const char* field, int cap)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // Finds the line that starts with "field:", parses the rest as hexadecimal (stoull skips
        // the tab) and tests bit cap of it.
        if (line.rfind(std::string(field) + ":", 0) == 0) {
            const unsigned long long bits = std::stoull(line.substr(std::strlen(field) + 1), nullptr, 16);
            return (bits >> cap) & 1u;
        }
    }
    return true;  // unknown: assume the worst
}

// Becomes "nobody"; true only when no privilege at all is left.
bool becomeNobody()
{
    // Supplementary groups and the gid are dropped before the uid, because after setuid to a
    // non-root uid those calls would be refused.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        return false;
    // Success of the calls is not trusted alone: real and effective uid, and CAP_SYS_TIME in both
    // the effective and the permitted set, are checked again.
    return getuid() != 0 && geteuid() != 0 && !hasCapability("CapEff", CAP_SYS_TIME) &&
           !hasCapability("CapPrm", CAP_SYS_TIME);
}

// Stays root but loses the right to set the clock; true only when it is gone.
bool dropClockCapability()
{
    // CAP_SYS_TIME leaves the bounding set first, so it cannot come back through exec.
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0)
        return false;
    // Version 3 capabilities come as two 32-bit words; CAP_SYS_TIME is below 32, so its bit is in
    // data[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const std::uint32_t bit = 1u << CAP_SYS_TIME;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0)
        return false;
    // Confirmed from /proc rather than from capset's return value alone.
    return !hasCapability("CapEff", CAP_SYS_TIME) && !hasCapability("CapPrm", CAP_SYS_TIME);
}

std::string linkTarget(const char* path)
{
    std::error_code ec;
    const auto target = fs::read_symlink(path, ec);
    // Empty when the path is missing or is not a symlink, so neither can match an expected target.
    return ec ? std::string() : target.string();
}

std::string tz()
{
    const char* v = std::getenv("TZ");
    // "(unset)" tells an absent TZ apart from an empty one.
    return v ? v : "(unset)";
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(SntpReplyCheck, AcceptsOnlyUsableServerAnswers)
{
    const std::uint32_t t = ntpNow();
    Bytes longer = serverReply(t);
    longer.resize(68);  // with a key id and digest nobody asked for
    Bytes shorter = serverReply(t);
    shorter.resize(47);
    const struct {
        const char* what;
        Bytes bytes;
        bool usable;
    } cases[] = {
        {"server answer", serverReply(t), true},
        {"version 3 answer", serverReply(t, 0, 0x1C), true},
        {"leap second announced", serverReply(t, 0, 0x64), true},
        {"stratum 1", serverReply(t, 0, 0x24, 1), true},
        {"stratum 15", serverReply(t, 0, 0x24, 15), true},
        {"fraction only", serverReply(0, 1), true},
        {"47 bytes", shorter, false},
        {"68 bytes", longer, false},
        {"empty", Bytes{}, false},
        {"client mode", serverReply(t, 0, 0x23), false},
        {"broadcast mode", serverReply(t, 0, 0x25), false},
        {"symmetric mode", serverReply(t, 0, 0x21), false},
        {"kiss-o'-death, stratum 0", serverReply(t, 0, 0x24, 0), false},
        {"stratum 16", serverReply(t, 0, 0x24, 16), false},
        {"unsynchronised, LI 3", serverReply(t, 0, 0xE4), false},
        {"no transmit time", serverReply(0, 0), false},
    };
    // Each case is judged only by whether fault is null. The rules pinned here: length exactly
    // kSntpPacketSize (47 and 68 are refused), mode 4 only (0x23 client, 0x25 broadcast and 0x21
    // symmetric are refused), versions 3 and 4, LI 0 or 1 but not 3 (0xE4), stratum 1 to 15, and a
    // transmit time whose seconds or fraction is nonzero.
    for (const auto& c : cases) {
        const SntpReply r = parse_sntp_reply(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.fault == nullptr, c.usable) << c.what << ": " << (r.fault ? r.fault : "usable");
    }
    // Seconds and fraction come back as raw NTP values with no epoch conversion; a null buffer
    // gets a fault even when a full length is passed.
    const SntpReply r = parse_sntp_reply(serverReply(0x01020304, 0x80000000).data(), kSntpPacketSize);
    EXPECT_EQ(r.seconds, 0x01020304u);
    EXPECT_EQ(r.fraction, 0x80000000u);
    EXPECT_NE(parse_sntp_reply(nullptr, kSntpPacketSize).fault, nullptr);
}

// ---------------------------------------------------------------------------

TEST(SntpQuery, ReturnsServerTransmitTimeAndOffset)
{
    // The server's clock runs 1000 s ahead.
    const long shift = 1000;
    const std::uint32_t sent = ntpNow(shift);
    FakeSntpServer server({{serverReply(sent, 0x80000000)}});

    double offset = 0;
    const double before = now();
    const time_t t = get_ntp_time("127.0.0.1", &offset);
    const double after = now();

    // The result is the transmit time's whole Unix seconds; the fraction 0x80000000, half a
    // second, is dropped from it but counted in the offset.
    EXPECT_EQ(t, static_cast<time_t>(sent - kNtpToUnix));
    // Server time (whole seconds + 0.5) minus the midpoint of send and receive.
    const double server_time = static_cast<double>(sent - kNtpToUnix) + 0.5;
    // The offset is server time minus the local midpoint of send and receive; that midpoint lies
    // between before and after, so an offset near 1000.5 falls within these bounds, widened by
    // 1e-6 for double rounding.
    EXPECT_GE(offset, server_time - after - 1e-6);
    EXPECT_LE(offset, server_time - before + 1e-6);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    Bytes expected(kSntpPacketSize, 0);
    // Exactly one request, all zero except byte 0 = 0xDB, that is 11 011 011: LI 3, version 3,
    // mode 3 (client).
    expected[0] = 0xDB;
    EXPECT_EQ(requests[0], expected);
}

TEST(SntpQuery, OffsetOutputIsOptional)
{
    const std::uint32_t sent = ntpNow(-50);
    FakeSntpServer server({{serverReply(sent)}});
    // A null offset pointer is accepted, and the time, 50 s behind, is still returned.
    EXPECT_EQ(get_ntp_time("127.0.0.1", nullptr), static_cast<time_t>(sent - kNtpToUnix));
}

TEST(SntpQuery, TimeStaysRightAfterTheNtpEraWraps)
{
    // 100 s into NTP era 1 (February 2036): Unix time 2085978596.
    FakeSntpServer server({{serverReply(100)}});
    // NTP seconds 100 after the wrap: 100 + 2^32 − 2208988800 = 2085978596, so small NTP values
    // must map into the next era, not back to 1900.
    EXPECT_EQ(get_ntp_time("127.0.0.1", nullptr), static_cast<time_t>(2085978596));
}

// A forged answer from another port arrives first; only the server's own
// answer may be taken.
TEST(SntpQuery, IgnoresAnswersFromAnyoneButTheServer)
{
    const std::uint32_t genuine = ntpNow();
    // The first answer comes from port 1123 and is a year early; the client must drop it and take
    // the second one, which comes from port 123.
    FakeSntpServer server({{serverReply(genuine - 86400 * 365), true}, {serverReply(genuine)}});
    EXPECT_EQ(get_ntp_time("127.0.0.1", nullptr), static_cast<time_t>(genuine - kNtpToUnix));
}

TEST(SntpQuery, UnusableReplyGivesNoTime)
{
    const std::uint32_t t = ntpNow();
    Bytes shorter = serverReply(t);
    shorter.resize(40);
    Bytes longer = serverReply(t);
    longer.resize(68);
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"short", shorter},
        {"long", longer},
        {"client mode echo", serverReply(t, 0, 0x23)},
        {"kiss-o'-death", serverReply(t, 0, 0x24, 0)},
        {"stratum 16", serverReply(t, 0, 0x24, 16)},
        {"unsynchronised", serverReply(t, 0, 0xE4)},
        {"zero transmit time", serverReply(0, 0)},
    };
    for (const auto& c : cases) {
        // A fresh server for each case; on failure the call returns 0 and the offset keeps its
        // preset 12345.
        FakeSntpServer server({{c.bytes}});
        double offset = 12345;
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_ntp_time("127.0.0.1", &offset), 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Invalid reply from NTP server"), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(offset, 12345) << c.what;
    }
}

TEST(SntpQuery, UnresolvableHostGivesNoTime)
{
    testing::internal::CaptureStderr();
    // The reserved .invalid domain never resolves; a null host also gives 0, though only the named
    // host's message is checked.
    EXPECT_EQ(get_ntp_time("no-such-host.invalid", nullptr), 0);
    EXPECT_EQ(get_ntp_time(nullptr, nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to resolve host 'no-such-host.invalid': "), std::string::npos) << err;
}

TEST(SntpQuery, AbsentServerIsReportedAtOnce)
{
    // Nothing listens on port 123: the port-unreachable answer ends the wait.
    testing::internal::CaptureStderr();
    // recvfrom reports the refusal, so the failure comes at once rather than after the receive
    // time-out.
    EXPECT_EQ(get_ntp_time("127.0.0.1", nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("recvfrom failed: Connection refused"), std::string::npos) << err;
}

// Waits the full 5-second receive time-out once.
TEST(SntpCommand, SilentServerEndsWithFailure)
{
    // With an empty script the server records the request but never answers.
    FakeSntpServer server({});
    char name[] = "ntp_client";
    char host[] = "127.0.0.1";
    char* argv[] = {name, host, nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = ntp_client(2, argv);
    // Flushed before the captured stdout is read, so buffered lines are included.
    std::fflush(stdout);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // Exit code 1 with exactly one request shows the client waited out the single 5 s receive
    // time-out without sending again.
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("Using NTP server: 127.0.0.1\nTimeout settings: send=5s, recv=5s\n"), std::string::npos)
        << out;
    EXPECT_NE(err.find("Receive timeout reached (5 seconds)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to get time from NTP server\n"), std::string::npos) << err;
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---------------------------------------------------------------------------

class TimeZone : public testing::Test {
protected:
    static constexpr const char* kZoneDir = "/usr/share/zoneinfo/";

    // Each test starts with known zone files, /etc/localtime linked to Tarvex/Other+3 and a
    // matching TZ; the sandbox overlays /etc and zoneinfo, so these writes stay inside the test.
    // Europe/Moscow is written only when missing, since the command tests below need it to exist.
    void SetUp() override
    {
        fs::create_directories(std::string(kZoneDir) + "Tarvex");
        writeFile(std::string(kZoneDir) + "Tarvex/Test_Zone", "TZif stand-in\n");
        writeFile(std::string(kZoneDir) + "Tarvex/Other+3", "TZif stand-in\n");
        if (!fs::exists(std::string(kZoneDir) + "Europe/Moscow")) {
            fs::create_directories(std::string(kZoneDir) + "Europe");
            writeFile(std::string(kZoneDir) + "Europe/Moscow", "TZif stand-in\n");
        }
        fs::remove("/etc/localtime");
        ASSERT_EQ(symlink("/usr/share/zoneinfo/Tarvex/Other+3", "/etc/localtime"), 0);
        setenv("TZ", "Tarvex/Other+3", 1);
    }

    // Lists /etc entries named "localtime." plus anything; an empty list means set_timezone left
    // nothing beside the link.
    static std::vector<std::string> leftoversInEtc()
    {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator("/etc"))
            if (e.path().filename().string().rfind("localtime.", 0) == 0)
                found.push_back(e.path().filename());
        return found;
    }
};

TEST_F(TimeZone, LinksLocaltimeToTheZoneAndSetsTz)
{
    // The link points to the full zoneinfo path, while TZ gets the bare zone name.
    EXPECT_EQ(set_timezone("Tarvex/Test_Zone"), 0);
    EXPECT_EQ(linkTarget("/etc/localtime"), "/usr/share/zoneinfo/Tarvex/Test_Zone");
    EXPECT_EQ(tz(), "Tarvex/Test_Zone");
    EXPECT_TRUE(leftoversInEtc().empty());

    // A plain file in its place is replaced as well.
    fs::remove("/etc/localtime");
    writeFile("/etc/localtime", "copied zone file");
    EXPECT_EQ(set_timezone("Tarvex/Other+3"), 0);
    EXPECT_EQ(linkTarget("/etc/localtime"), "/usr/share/zoneinfo/Tarvex/Other+3");
    EXPECT_TRUE(leftoversInEtc().empty());
}

TEST_F(TimeZone, MissingZoneChangesNothing)
{
    // A missing file and a directory are both refused, with a message naming the full path; the
    // link and TZ stay as SetUp left them.
    for (const char* zone : {"Tarvex/Missing", "Tarvex"}) {  // absent; a directory
        testing::internal::CaptureStderr();
        EXPECT_EQ(set_timezone(zone), -1) << zone;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("Timezone file '/usr/share/zoneinfo/") + zone + "' does not exist"),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(linkTarget("/etc/localtime"), "/usr/share/zoneinfo/Tarvex/Other+3");
    EXPECT_EQ(tz(), "Tarvex/Other+3");
}

TEST_F(TimeZone, ZoneNameCannotLeaveZoneinfoOrReachAShell)
{
    // A zone file whose name is a command: a shell-built "ln" would run it.
    // "\057" is "/", which a file name cannot hold.
    const std::string command_name = "x;touch $(printf '\\057tmp\\057pwned')";
    // This file exists, so refusing its name shows that names are judged by their characters and
    // not only by whether a file exists; "./Tarvex/Test_Zone" and "Tarvex//Test_Zone" also name a
    // real file.
    writeFile(std::string(kZoneDir) + command_name, "TZif stand-in\n");
    const std::string long_name = "Tarvex/" + std::string(300, 'a');
    const char* zones[] = {
        "../../../etc/passwd",
        "Tarvex/../../../../etc/passwd",
        "Tarvex/../Test_Zone",
        "./Tarvex/Test_Zone",
        "/etc/passwd",
        "Tarvex//Test_Zone",
        "Tarvex/Test_Zone/",
        "",
        "$(touch /tmp/pwned)",
        command_name.c_str(),
        long_name.c_str(),
        nullptr,
    };
    // Only the -1 return is checked; stderr is captured to keep the output quiet and then
    // discarded.
    for (const char* zone : zones) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(set_timezone(zone), -1) << (zone ? zone : "(null)");
        testing::internal::GetCapturedStderr();
    }
    // No marker file means no name reached a shell; an unchanged link and TZ mean no refused name
    // took partial effect.
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    EXPECT_EQ(linkTarget("/etc/localtime"), "/usr/share/zoneinfo/Tarvex/Other+3");
    EXPECT_EQ(tz(), "Tarvex/Other+3");
}

// ---------------------------------------------------------------------------

TEST(SetSystemTime, UnprivilegedCallerIsRefused)
{
    const Captured run = runCaptured([] {
        // 90 means the privileges could not be dropped completely, and then the clock call is
        // never made.
        if (!becomeNobody())
            return 90;  // never try with any privilege left
        // Only -1 counts as refusal, and the EPERM text must reach stderr.
        return set_system_time(static_cast<long>(time(nullptr))) == -1 ? 0 : 1;
    });
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("settimeofday failed: Operation not permitted"), std::string::npos) << run.err;
}

TEST_F(TimeZone, CommandRunByOtherUserOnlyReports)
{
    // The server answers with the real current time, so even a successful setting would not move
    // the clock.
    FakeSntpServer server({{serverReply(ntpNow())}});
    const Captured run = runCaptured([] {
        if (!becomeNobody())
            return 90;
        char name[] = "ntp_client";
        char host[] = "127.0.0.1";
        char* argv[] = {name, host, nullptr};
        return ntp_client(2, argv);
    });
    // Exit 0 although nothing was set: the unprivileged run reports the times and the difference,
    // asks to be run as root, never prints "Setting" and leaves the link untouched.
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    for (const char* line : {"Using NTP server: 127.0.0.1\n", "NTP time: ", "Time difference: ",
                             "System time before: ", "Run as root to set system time and timezone\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " missing from\n" << run.out;
    EXPECT_EQ(run.out.find("Setting"), std::string::npos) << run.out;
    EXPECT_EQ(linkTarget("/etc/localtime"), "/usr/share/zoneinfo/Tarvex/Other+3");
}

// Root without CAP_SYS_TIME walks the setting path; the clock refuses.
TEST_F(TimeZone, CommandRunByRootSetsZoneEvenWhenClockRefuses)
{
    FakeSntpServer server({{serverReply(ntpNow())}});
    const Captured run = runCaptured([] {
        // Stays root with CAP_SYS_TIME removed from every set, so the root branch runs while the
        // clock call fails with EPERM.
        if (getuid() != 0 || !dropClockCapability())
            return 90;
        char name[] = "ntp_client";
        char host[] = "127.0.0.1";
        char* argv[] = {name, host, nullptr};
        return ntp_client(2, argv);
    });
    // Exit 0 even though setting the clock failed and no success line appears; the timezone step
    // still runs and links /etc/localtime to Europe/Moscow, which SetUp made sure exists.
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Setting system time...\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("System time updated successfully"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("settimeofday failed: Operation not permitted"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("Setting timezone to Europe/Moscow...\nTimezone updated successfully\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(linkTarget("/etc/localtime"), "/usr/share/zoneinfo/Europe/Moscow");
}
