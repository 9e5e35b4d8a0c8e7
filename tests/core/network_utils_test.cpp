// sandbox: --net --overlay /usr/bin
//
// The network lab: this test's own network namespace holds veth pairs, one
// of them leading into a second namespace "tvpeer" (10.99.0.2) that listens
// on port 443; a second pair leads to another 10.99.0.2 that listens on
// nothing. 10.99.0.77 has a neighbour entry nobody answers for, so a
// connection there hangs until the probe gives up.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/network_utils.h"

using tarvex::level;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::runInChild;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

void sh(const std::string& command)
{
    // std::system returns 0 only when the shell ran and the command exited 0; a failed ASSERT here
    // ends only this helper, not the calling test.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

int interfaceFlags(const char* ifname)
{
    // Reads the flag word with SIOCGIFFLAGS on a throwaway datagram socket; any failure, such as
    // an unknown name, gives -1, so callers check for -1 before testing bits. The zeroed ifreq
    // keeps the copied name NUL-terminated.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    const int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    close(fd);
    return rc == 0 ? ifr.ifr_flags : -1;
}

// A veth pair reports carrier a moment after both ends are up.
void waitUntilRunning(const char* ifname)
{
    // Polls up to 300 times at 10 ms intervals, giving up after about 3 seconds.
    for (int i = 0; i < 300; ++i) {
        const int flags = interfaceFlags(ifname);
        if (flags != -1 && (flags & IFF_UP) && (flags & IFF_RUNNING))
            return;
        usleep(10'000);
    }
    FAIL() << ifname << " never came up and running";
}

// Lines a recording fake wrote, one call per block ended by "--".
std::vector<std::vector<std::string>> recordedCalls(const std::string& path)
{
    // Starts with one open block; each "--" closes it and opens the next, and the pop_back drops
    // the empty block left after the final "--". For "a\nb\n--\nc\n--\n" this gives {{a, b}, {c}},
    // and an empty file gives no calls.
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line == "--")
            calls.emplace_back();
        else
            calls.back().push_back(line);
    }
    calls.pop_back();
    return calls;
}

// ---------------------------------------------------------------------------

class NetworkLab : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once per suite. If tvpeer already exists, the whole lab, listener included, is
        // taken as built and nothing is redone.
        if (fs::exists("/run/netns/tvpeer"))
            return;
        // tv0 (10.99.0.1) <-> tv1 (10.99.0.2, namespace tvpeer, listening on 443)
        sh("ip netns add tvpeer");
        sh("ip link add tv0 type veth peer name tv1");
        sh("ip link set tv1 netns tvpeer");
        sh("ip addr add 10.99.0.1/24 dev tv0 && ip link set tv0 up");
        sh("ip -n tvpeer addr add 10.99.0.2/24 dev tv1 && ip -n tvpeer link set tv1 up"
           " && ip -n tvpeer link set lo up");
        sh("ip neigh add 10.99.0.77 lladdr 02:00:00:00:00:77 dev tv0 nud permanent");
        // tw0 (10.98.0.1) <-> tw1 (namespace twpeer): a second way to a
        // 10.99.0.2 that listens on nothing, so which way a probe took shows
        // in its answer.
        sh("ip netns add twpeer");
        sh("ip link add tw0 type veth peer name tw1");
        sh("ip link set tw1 netns twpeer");
        sh("ip addr add 10.98.0.1/24 dev tw0 && ip link set tw0 up");
        // The connected route through tv0 has a lower metric, so an unbound socket reaches the
        // tvpeer listener; only a probe bound to tw0 takes this route.
        sh("ip route add 10.99.0.0/24 dev tw0 metric 500");
        sh("ip -n twpeer addr add 10.99.0.2/24 dev tw1 && ip -n twpeer link set tw1 up"
           " && ip -n twpeer route add 10.98.0.0/24 dev tw1");
        // tx0 is up, but its peer is down: up without carrier.
        sh("ip link add tx0 type veth peer name tx1 && ip link set tx0 up");
        // Waits for carrier on both home ends before the listener opens and before any test probes
        // through them.
        waitUntilRunning("tv0");
        waitUntilRunning("tw0");
        openListener();
    }

    // A socket belongs to the namespace it was made in, so the listener is
    // made after a short visit to tvpeer.
    static void openListener()
    {
        // The home namespace is opened before switching so the thread can return to it; both
        // descriptors are closed only after the switch back.
        const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int peer = open("/run/netns/tvpeer", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(setns(peer, CLONE_NEWNET), 0);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(443);
        inet_pton(AF_INET, "10.99.0.2", &addr.sin_addr);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The listening socket is never accepted from or closed. The kernel completes each probe's
        // handshake into its backlog of 64, which is all a probe needs, and the socket stays open
        // for the rest of the process.
        const bool listening = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 64) == 0;
        ASSERT_EQ(setns(home, CLONE_NEWNET), 0);
        close(home);
        close(peer);
        // The bind result is checked only after returning home, so a failed bind never leaves the
        // thread inside tvpeer.
        ASSERT_TRUE(listening) << std::strerror(errno);
    }
};

// ---------------------------------------------------------------------------

TEST(NetmaskToCidr, CountsTheLeadingRunOfOnes)
{
    const struct {
        const char* mask;
        int bits;
    } cases[] = {
        {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"128.0.0.0", 1},     {"255.255.255.128", 25},
        {"255.0.255.0", 8},    {"0.0.0.0", 0},          {"127.255.255.0", 0}, {"-", 0},
        {"not an address", 0}, {"255.255.255", 0},      {"", 0},              {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(netmask_to_cidr(c.mask), c.bits) << (c.mask ? c.mask : "(null)");
}

TEST(InterfaceName, AcceptsOnlyNamesTheKernelKeepsWhole)
{
    // The kernel keeps 15 characters plus a NUL, so fifteen_chars_0 passes and sixteen_chars_00
    // fails. "." and ".." and any name with "/" are refused because the name also becomes part of
    // sysfs paths, while "..." is an ordinary name.
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"eth0", true},  {"wwan0", true},   {"fifteen_chars_0", true}, {"...", true},
        {"", false},     {nullptr, false},  {"sixteen_chars_00", false},
        {".", false},    {"..", false},     {"a/b", false},            {"../../../tmp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_interface_name(c.name), c.valid) << (c.name ? c.name : "(null)");
}

// ---------------------------------------------------------------------------

TEST(InterfaceList, IsEmptyWithOnlyLoopback)
{
    // A fresh namespace has loopback alone.
    const int filled = runInChild([] {
        // 100 marks a failed unshare so that it cannot pass for a count of 0.
        if (unshare(CLONE_NEWNET) != 0)
            return 100;
        interface_info list[8];
        return get_network_interfaces(list, 8);
    });
    EXPECT_EQ(filled, 0);
}

TEST_F(NetworkLab, ListsInterfacesWithAddressAndState)
{
    interface_info list[32];
    const int n = get_network_interfaces(list, 32);
    ASSERT_GT(n, 0);
    auto find = [&](const char* name) -> const interface_info* {
        for (int i = 0; i < n; ++i)
            if (std::strcmp(list[i].name, name) == 0)
                return &list[i];
        return nullptr;
    };
    // Any name starting with "lo" counts as loopback here.
    for (int i = 0; i < n; ++i)
        EXPECT_NE(std::strncmp(list[i].name, "lo", 2), 0) << "loopback listed";

    const interface_info* tv0 = find("tv0");
    ASSERT_NE(tv0, nullptr);
    EXPECT_STREQ(tv0->ip, "10.99.0.1");
    EXPECT_STREQ(tv0->netmask, "255.255.255.0");
    EXPECT_EQ(tv0->up, 1);

    const interface_info* tx1 = find("tx1");  // down, no address
    ASSERT_NE(tx1, nullptr);
    EXPECT_STREQ(tx1->ip, "-");
    EXPECT_STREQ(tx1->netmask, "-");
    EXPECT_EQ(tx1->up, 0);

    // tv1 was moved into tvpeer, so this namespace cannot see it.
    EXPECT_EQ(find("tv1"), nullptr) << "an interface of another namespace";
}

TEST_F(NetworkLab, FillsNoMoreThanTheCapacity)
{
    interface_info list[3];
    // 0x5a bytes mark untouched memory: the first two entries must be overwritten and the third
    // left as it was. A capacity of 0 or below fills nothing and returns 0, while a null list
    // returns -1.
    std::memset(list, 0x5a, sizeof list);
    EXPECT_EQ(get_network_interfaces(list, 2), 2);
    EXPECT_NE(list[0].name[0], 0x5a);
    EXPECT_NE(list[1].name[0], 0x5a);
    EXPECT_EQ(list[2].name[0], 0x5a) << "wrote past the capacity";

    EXPECT_EQ(get_network_interfaces(list, 0), 0);
    EXPECT_EQ(get_network_interfaces(list, -1), 0);
    EXPECT_EQ(get_network_interfaces(nullptr, 4), -1);
}

// ---------------------------------------------------------------------------

TEST_F(NetworkLab, UpMeansUpAndRunning)
{
    EXPECT_TRUE(is_interface_up("tv0"));
    // tx0 is set up but its peer is down, so the check needs IFF_RUNNING as well as IFF_UP.
    EXPECT_FALSE(is_interface_up("tx0")) << "up without carrier is not running";
    EXPECT_FALSE(is_interface_up("tx1")) << "down";
    EXPECT_FALSE(is_interface_up("nosuch0"));
    EXPECT_FALSE(is_interface_up(""));
    EXPECT_FALSE(is_interface_up(nullptr));
}

TEST_F(NetworkLab, LinkStateChangesOnlyTheUpFlag)
{
    // "arp off" sets IFF_NOARP. Finding it still set after each call shows that set_link_state
    // reads the current flags and changes only IFF_UP, instead of writing a fresh flag word.
    sh("ip link add tl0 type veth peer name tl1 && ip link set tl0 arp off");
    ASSERT_EQ(set_link_state("tl0", 1), 0);
    EXPECT_TRUE(interfaceFlags("tl0") & IFF_UP);
    EXPECT_TRUE(interfaceFlags("tl0") & IFF_NOARP);
    ASSERT_EQ(set_link_state("tl0", 0), 0);
    EXPECT_FALSE(interfaceFlags("tl0") & IFF_UP);
    EXPECT_TRUE(interfaceFlags("tl0") & IFF_NOARP);
    sh("ip link del tl0");
}

TEST_F(NetworkLab, LinkStateOfMissingInterfaceIsLoggedFailure)
{
    LogCapture log;
    EXPECT_EQ(set_link_state("nosuch0", 1), -1);
    // The logged text shows the flags are first read with SIOCGIFFLAGS, and that the ioctl's errno
    // is what reports the missing device.
    EXPECT_TRUE(log.contains(level::err, "ioctl SIOCGIFFLAGS: No such device"));
}

// The kernel cuts a request's name at 15 characters, so a longer name would
// act on whichever interface bears its first 15.
TEST_F(NetworkLab, OverLongNameNeverActsOnAnotherInterface)
{
    // tveth_fifteen_c is exactly 15 characters; the probe name adds an X, so cutting that name to
    // 15 would land on this interface.
    sh("ip link add tveth_fifteen_c type veth peer name tvp_fifteen && ip link set tvp_fifteen up"
       " && ip link set tveth_fifteen_c up");
    waitUntilRunning("tveth_fifteen_c");
    ASSERT_TRUE(is_interface_up("tveth_fifteen_c"));

    EXPECT_FALSE(is_interface_up("tveth_fifteen_cX"));
    LogCapture log;
    EXPECT_EQ(set_link_state("tveth_fifteen_cX", 0), -1);
    EXPECT_TRUE(log.contains(level::err, "Invalid interface name"));
    EXPECT_TRUE(is_interface_up("tveth_fifteen_c")) << "the 15-character namesake was taken down";
    // The connect probe refuses the 16-character name too.
    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 443, "tveth_fifteen_cX"), -1);
    sh("ip link del tveth_fifteen_c");
}

// ---------------------------------------------------------------------------

// The QMI driver's "qmi/raw_ip" file, stood in for by a tmpfs over the
// interface's sysfs directory.
class RawIpSwitch : public testing::Test {
protected:
    static constexpr const char* kIf = "wwq0";
    static constexpr const char* kFile = "/sys/class/net/wwq0/qmi/raw_ip";

    // Makes a veth pair wwq0/wwq1 and lays a tmpfs over wwq0's sysfs directory, so the qmi
    // directory and raw_ip file become ordinary writable files for each test.
    void SetUp() override
    {
        sh("ip link add wwq0 type veth peer name wwq1");
        ASSERT_EQ(mount("qmi-stand-in", "/sys/class/net/wwq0", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ASSERT_EQ(mkdir("/sys/class/net/wwq0/qmi", 0755), 0);
    }

    void TearDown() override
    {
        // The lazy unmount comes before deleting the link, whose sysfs directory goes away with
        // it.
        umount2("/sys/class/net/wwq0", MNT_DETACH);
        sh("ip link del wwq0");
    }
};

TEST_F(RawIpSwitch, ReadsTheModeFromTheControlFile)
{
    // Only an uppercase Y counts as raw IP, with or without a newline; lowercase y and N both read
    // as 0.
    const struct {
        const char* content;
        int mode;
    } cases[] = {{"Y\n", 1}, {"Y", 1}, {"N\n", 0}, {"y\n", 0}};
    for (const auto& c : cases) {
        writeFile(kFile, c.content);
        EXPECT_EQ(check_raw_ip(kIf), c.mode) << c.content;
    }
}

TEST_F(RawIpSwitch, EmptyOrMissingControlFileIsFailure)
{
    LogCapture log;
    // An empty file opens but yields no byte, which is reported through the fread log line rather
    // than read as N.
    writeFile(kFile, "");
    EXPECT_EQ(check_raw_ip(kIf), -1);
    EXPECT_TRUE(log.contains(level::err, "fread: "));

    // With the file gone, fopen fails; an interface with no sysfs directory fails the same way.
    unlink(kFile);
    EXPECT_EQ(check_raw_ip(kIf), -1);
    EXPECT_TRUE(log.contains(level::err, "fopen for read: No such file or directory"));
    EXPECT_EQ(check_raw_ip("nosuch0"), -1);
}

TEST_F(RawIpSwitch, SwitchWritesOneY)
{
    writeFile(kFile, "N");
    EXPECT_EQ(set_raw_ip(kIf), 0);
    // The control file must hold exactly "Y", with no newline.
    EXPECT_EQ(readFile(kFile), "Y");
    EXPECT_EQ(check_raw_ip(kIf), 1);
}

// The driver answers the write when the value is flushed at close (refusing
// it while the link is up): that answer must come back to the caller.
TEST_F(RawIpSwitch, RefusedSwitchIsReported)
{
    // fopen follows the link to /dev/full, where the write is refused with ENOSPC only when the
    // buffered byte is flushed.
    ASSERT_EQ(symlink("/dev/full", kFile), 0);
    LogCapture log;
    EXPECT_EQ(set_raw_ip(kIf), -1);
    EXPECT_TRUE(log.contains(level::err, "No space left on device"));
}

TEST_F(RawIpSwitch, SwitchWithoutControlFileFails)
{
    LogCapture log;
    EXPECT_EQ(set_raw_ip("nosuch0"), -1);
    EXPECT_TRUE(log.contains(level::err, "fopen: No such file or directory"));
}

TEST_F(RawIpSwitch, NameCannotSteerThePathOutOfSysfs)
{
    // "/sys/class/net/../../../tmp/steered/qmi/raw_ip" is "/tmp/steered/...".
    fs::create_directories("/tmp/steered/qmi");
    writeFile("/tmp/steered/qmi/raw_ip", "Y");
    writeFile(kFile, "N");
    LogCapture log;
    // The traversal, dot and empty names fail the name check. wwq0_and_more_x is a well-formed
    // 15-character name that fails because no control file exists for it.
    for (const char* name : {"../../../tmp/steered", "wwq0/../../../../tmp/steered", "..", ".", "", "wwq0_and_more_x"}) {
        EXPECT_EQ(check_raw_ip(name), -1) << name;
        EXPECT_EQ(set_raw_ip(name), -1) << name;
    }
    EXPECT_EQ(check_raw_ip(nullptr), -1);
    EXPECT_EQ(set_raw_ip(nullptr), -1);
    // Had any call followed the steered path, check_raw_ip would have read its Y and returned 1.
    EXPECT_EQ(readFile("/tmp/steered/qmi/raw_ip"), "Y");
    EXPECT_TRUE(log.contains(level::err, "Invalid interface name"));
    fs::remove_all("/tmp/steered");
}

// ---------------------------------------------------------------------------

TEST_F(NetworkLab, ConnectsWithOrWithoutInterface)
{
    // nullptr and an empty name both mean no binding, and the route table then picks tv0.
    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 443, "tv0"), 0);
    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 443, nullptr), 0);
    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 443, ""), 0);
}

TEST_F(NetworkLab, ProbeLeavesOnlyThroughTheNamedInterface)
{
    LogCapture log;
    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 443, "tw0"), -1);
    EXPECT_TRUE(log.contains(level::err, "Connection refused"));
    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 443, "nosuch0"), -1);
    EXPECT_TRUE(log.contains(level::err, "bind to interface nosuch0 failed: No such device"));
}

TEST_F(NetworkLab, RefusedPortFailsAtOnce)
{
    LogCapture log;
    // Port 1 has no listener in tvpeer, so the peer answers the SYN with a reset and connect fails
    // without waiting for the time-out.
    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 1, "tv0"), -1);
    EXPECT_TRUE(log.contains(level::err, "Connection refused"));
    EXPECT_FALSE(log.contains("timeout"));
}

TEST_F(NetworkLab, RefusesBadAddressOrPort)
{
    LogCapture log;
    // 65536 + 443 would reach port 443 once cut to 16 bits.
    for (int port : {0, -443, 65536 + 443})
        EXPECT_EQ(tcp_ping_iface("10.99.0.2", port, "tv0"), -1) << port;
    // Only a full dotted IPv4 literal is taken. Three parts, a trailing dot, a host name, an empty
    // string and an IPv6 address are all refused.
    for (const char* ip : {"10.99.0", "10.99.0.2.", "host.example", "", "::1"})
        EXPECT_EQ(tcp_ping_iface(ip, 443, "tv0"), -1) << ip;
    EXPECT_EQ(tcp_ping_iface(nullptr, 443, "tv0"), -1);
    EXPECT_TRUE(log.contains(level::err, "Invalid"));
}

TEST_F(NetworkLab, ProbeWorksOnHighDescriptorNumbers)
{
    // Beyond FD_SETSIZE (1024) a select() based wait writes outside its set.
    rlimit limit{};
    // Raises the soft limit to 2048, keeping the hard limit at least that high, then duplicates
    // /dev/null until descriptor 1100 is in use. Each new descriptor is the lowest free one, so
    // every number up to 1100 ends up taken and the probe's socket gets a number above 1024.
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit raised{2048, std::max<rlim_t>(limit.rlim_max, 2048)};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> held;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        held.push_back(fd);
        if (fd >= 1100)
            break;
    }
    ASSERT_GE(held.back(), 1100);

    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 443, "tv0"), 0);
    // Both a connect that succeeds and one that is refused must be waited for correctly at that
    // descriptor height.
    EXPECT_EQ(tcp_ping_iface("10.99.0.2", 1, "tv0"), -1);

    // Closing the held descriptors and restoring the old limits keeps later tests in this process
    // unaffected.
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(NetworkLab, TargetsTriedInOrderUntilOneConnects)
{
    LogCapture log;
    // Port 1 is refused and 443 connects, so the third target is never tried and never appears in
    // the log.
    EXPECT_TRUE(is_tcp_connected_iface({"10.99.0.2:1", "10.99.0.2:443", "10.99.0.3:443"}, "tv0"));
    EXPECT_TRUE(log.contains(level::debug, "TCP successful to 10.99.0.2:443 via tv0"));
    EXPECT_FALSE(log.contains("10.99.0.3"));
    EXPECT_FALSE(is_tcp_connected_iface({"10.99.0.2:1", "10.99.0.2:2"}, "tv0"));
}

TEST_F(NetworkLab, EmptyTargetListIsFalseWithoutLogging)
{
    LogCapture log;
    EXPECT_FALSE(is_tcp_connected_iface({}, "tv0"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(NetworkLab, MalformedTargetsAreSkippedNotThrown)
{
    // Each entry is malformed in one way: no colon, an empty or non-numeric port, extra
    // characters, a sign, a port outside 1 to 65535, a number too big for any integer type, a host
    // name, or no address.
    const std::list<std::string> bad = {
        "",
        "10.99.0.2",
        "10.99.0.2:",
        "10.99.0.2:https",
        "10.99.0.2:443x",
        "10.99.0.2: 443",
        "10.99.0.2:-443",
        "10.99.0.2:+443",
        "10.99.0.2:0",
        "10.99.0.2:65536",
        "10.99.0.2:99999999999999999999",
        "host.example:443",
        ":443",
    };
    LogCapture log;
    bool connected = true;
    EXPECT_NO_THROW(connected = is_tcp_connected_iface(bad, "tv0"));
    EXPECT_FALSE(connected);
    EXPECT_TRUE(log.contains(level::err, "Invalid target format: 10.99.0.2 (expected IP:PORT)"));

    std::list<std::string> then_good = bad;
    then_good.push_back("10.99.0.2:443");
    // With one good target after them, the bad ones are skipped and the loop still reaches it.
    EXPECT_NO_THROW(connected = is_tcp_connected_iface(then_good, "tv0"));
    EXPECT_TRUE(connected);
}

// Waits the probe's full 3 seconds once.
TEST_F(NetworkLab, UnansweredTargetTimesOutThenNextIsTried)
{
    LogCapture log;
    // The neighbour entry lets the SYN leave but nothing answers, so the first target costs the
    // full time-out before the second one connects.
    EXPECT_TRUE(is_tcp_connected_iface({"10.99.0.77:443", "10.99.0.2:443"}, "tv0"));
    EXPECT_TRUE(log.contains(level::err, "TCP connect timeout after 3 seconds"));
    EXPECT_TRUE(log.contains(level::debug, "TCP successful to 10.99.0.2:443 via tv0"));
}

// A caller that is asked to stop (tarvex-connect on a stop signal) gets the
// probe back at once instead of after the 3-s connect time-out: whether the
// stop comes while the connect waits or just before the probe began (a stop
// seen only by a flag taken when the wait began was waited out in full).
std::atomic<bool> probeStopped{false};

TEST_F(NetworkLab, AStopEndsAProbeWhateverMomentItCame)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::milliseconds stopAfter;  // negative: before the probe starts
    };
    const Case cases[] = {
        {"while the connect waits", 300ms},
        {"just before the probe began", -1ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // In the negative case the flag is already set before the probe starts and the thread does
        // nothing; otherwise the thread sets it 300 ms into the first connect's wait.
        probeStopped = c.stopAfter.count() < 0;
        std::thread stop([&] {
            if (c.stopAfter.count() >= 0) {
                std::this_thread::sleep_for(c.stopAfter);
                probeStopped = true;
            }
        });
        const auto started = std::chrono::steady_clock::now();
        const auto stopping = [] { return probeStopped.load(); };
        // Both targets go unanswered, so without the stop the call would take two 3-second
        // time-outs; the stopping callback is the only early way out.
        EXPECT_FALSE(is_tcp_connected_iface({"10.99.0.77:443", "10.99.0.78:443"}, "tv0", stopping));
        const auto took = std::chrono::steady_clock::now() - started;
        stop.join();
        // 2 seconds is below even one connect time-out, and the missing time-out log line shows
        // the wait was cut short rather than run out.
        EXPECT_LT(took, 2s);
        EXPECT_FALSE(log.contains(level::err, "TCP connect timeout after 3 seconds"));
    }
}

// ---------------------------------------------------------------------------

// `ping` is found through PATH; the metric script has a fixed path under
// /usr/bin, which the sandbox lays a copy-on-write overlay over.
class ShellProbes : public testing::Test {
protected:
    static constexpr const char* kPingCalls = "/tmp/ping.calls";
    static constexpr const char* kMetricCalls = "/tmp/metric.calls";
    static constexpr const char* kPwned = "/tmp/pwned";

    // The ping script goes first on PATH and the metric script into the overlaid /usr/bin. Each
    // script appends its arguments one per line, then "--", to its own log. The old PATH is kept
    // for TearDown, and the logs and the file a stray shell command would create are removed so
    // each test starts empty.
    void SetUp() override
    {
        fs::create_directories("/tmp/fakebin");
        // Answers for 10.0.0.1 and gw.example only.
        writeFile("/tmp/fakebin/ping",
                  "#!/bin/sh\n"
                  "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> /tmp/ping.calls\n"
                  "case \"$1\" in 10.0.0.1|gw.example) exit 0;; *) exit 1;; esac\n",
                  0755);
        writeFile("/usr/bin/update_metric.sh",
                  "#!/bin/sh\n"
                  "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> /tmp/metric.calls\n"
                  "[ \"$1\" = bad0 ] && exit 3\nexit 0\n",
                  0755);
        // Falls back to a default when PATH is unset.
        m_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", ("/tmp/fakebin:" + m_path).c_str(), 1);
        unlink(kPingCalls);
        unlink(kMetricCalls);
        unlink(kPwned);
    }

    void TearDown() override
    {
        setenv("PATH", m_path.c_str(), 1);
        unlink("/usr/bin/update_metric.sh");
    }

    std::string m_path;
};

using Args = std::vector<std::string>;

TEST_F(ShellProbes, PingSendsOneRequestAndWaitsThreeSeconds)
{
    LogCapture log;
    EXPECT_EQ(ping("10.0.0.1"), 0);
    EXPECT_TRUE(log.contains(level::debug, "Ping successful"));
    EXPECT_NE(ping("10.0.0.2"), 0);
    EXPECT_TRUE(log.contains(level::err, "Ping failed"));
    EXPECT_EQ(ping_iface("gw.example", "wwan0"), 0);

    const auto calls = recordedCalls(kPingCalls);
    ASSERT_EQ(calls.size(), 3u);
    // The host comes first, then -I and the interface when one is given, then one request (-c 1)
    // with a 3-second reply wait (-W 3).
    EXPECT_EQ(calls[0], (Args{"10.0.0.1", "-c", "1", "-i", "1", "-W", "3"}));
    EXPECT_EQ(calls[1], (Args{"10.0.0.2", "-c", "1", "-i", "1", "-W", "3"}));
    EXPECT_EQ(calls[2], (Args{"gw.example", "-I", "wwan0", "-c", "1", "-i", "1", "-W", "3"}));
}

TEST_F(ShellProbes, HostsArePingedInOrderUntilOneAnswers)
{
    EXPECT_TRUE(is_connected({"10.0.0.9", "10.0.0.1", "10.0.0.2"}));
    EXPECT_FALSE(is_connected({"10.0.0.9", "10.0.0.8"}));
    EXPECT_FALSE(is_connected({}));
    EXPECT_TRUE(is_connected_iface({"10.0.0.7", "gw.example", "10.0.0.1"}, "wwan0"));
    EXPECT_FALSE(is_connected_iface({}, "wwan0"));

    std::vector<std::string> hosts;
    for (const auto& call : recordedCalls(kPingCalls))
        hosts.push_back(call.at(0));
    EXPECT_EQ(hosts, (Args{"10.0.0.9", "10.0.0.1", "10.0.0.9", "10.0.0.8", "10.0.0.7", "gw.example"}));
}

TEST_F(ShellProbes, HostileHostNeverReachesTheShell)
{
    // Shell syntax, option-like text, a newline and the empty string must all be refused before
    // ping runs: no call is recorded and /tmp/pwned is never created.
    const char* hosts[] = {
        "10.0.0.1; touch /tmp/pwned",
        "$(touch /tmp/pwned)",
        "`touch /tmp/pwned`",
        "10.0.0.1 -c 1000 -f",
        "-f",
        "--help",
        "10.0.0.1'; touch /tmp/pwned; '",
        "a\nb",
        "",
    };
    LogCapture log;
    for (const char* host : hosts) {
        EXPECT_NE(ping(host), 0) << host;
        EXPECT_NE(ping_iface(host, "wwan0"), 0) << host;
    }
    EXPECT_NE(ping(nullptr), 0);
    EXPECT_FALSE(is_connected({"10.0.0.1; true"}));
    EXPECT_FALSE(fs::exists(kPwned));
    EXPECT_TRUE(recordedCalls(kPingCalls).empty());
    EXPECT_TRUE(log.contains(level::err, "Invalid host"));
}

TEST_F(ShellProbes, InterfaceTextReachesCommandsLiterally)
{
    // These names have no slash and fit in 15 characters, so they pass the name check and must
    // arrive as single, unchanged arguments. The ping script answers on the host, so both calls
    // return 0.
    EXPECT_EQ(ping_iface("10.0.0.1", "e$(echo 1)"), 0);
    EXPECT_EQ(ping_iface("10.0.0.1", "it's;x"), 0);
    EXPECT_EQ(update_metric("a b`id`", 7), 0);
    EXPECT_EQ(update_metric("it's", 5), 0);

    const auto pings = recordedCalls(kPingCalls);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].at(2), "e$(echo 1)");
    EXPECT_EQ(pings[1].at(2), "it's;x");
    EXPECT_EQ(recordedCalls(kMetricCalls), (std::vector<Args>{{"a b`id`", "7"}, {"it's", "5"}}));
}

TEST_F(ShellProbes, BadInterfaceNameRunsNothing)
{
    LogCapture log;
    // A path, a dot name, the empty string and a 16-character name are refused with -1, and
    // neither script runs.
    for (const char* name : {"../../bin", "..", "", "sixteen_chars_00"}) {
        EXPECT_EQ(ping_iface("10.0.0.1", name), -1) << name;
        EXPECT_EQ(update_metric(name, 1), -1) << name;
    }
    EXPECT_FALSE(is_connected_iface({"10.0.0.1"}, "a/b"));
    EXPECT_TRUE(recordedCalls(kPingCalls).empty());
    EXPECT_TRUE(recordedCalls(kMetricCalls).empty());
}

TEST_F(ShellProbes, MetricScriptGetsInterfaceAndMetric)
{
    LogCapture log;
    EXPECT_EQ(update_metric("wwan0", 100), 0);
    EXPECT_TRUE(log.contains(level::debug, "update metric successful"));
    // The script's exit status 3 comes back as the result, and a negative metric is passed as the
    // text "-1".
    EXPECT_EQ(update_metric("bad0", -1), 3);
    EXPECT_TRUE(log.contains(level::err, "update metric failed"));
    EXPECT_EQ(recordedCalls(kMetricCalls), (std::vector<Args>{{"wwan0", "100"}, {"bad0", "-1"}}));
}

}  // namespace
