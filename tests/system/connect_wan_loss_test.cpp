// sandbox: --net --tmpfs /sys/class --tmpfs /etc/udhcpc --preload @BIN@/tests/peers/i2c/libi2c-double.so
// tarvex-connect with the modem connected and a lease taken, when wwan0 is
// taken from under it: deleted and made anew (a USB modem re-enumerating),
// renamed away and back, set down by another process (also again right
// after the program set it up, or just as its udhcpc starts, which then
// never ends by itself; or down and up between two of the program's looks),
// or its raw-IP switch back in Ethernet mode; and the program started while
// wwan0 is down. The uplink must come back by itself while the modem stays
// connected: address, the route the lease hands out (the kernel deletes the
// routes through a link that goes down) and the server behind it; a stop
// still ends the program within 2 s.
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>

#include <functional>

#include <gtest/gtest.h>

#include "connect_lab.h"
#include "wait_until.h"

using namespace connectlab;
using testsupport::FakeQmiModem;

namespace {

struct LossCase {
    const char* name;
    std::function<void(Network&, Program&)> scene;  // runs once the first lease is in place
    // Lease attempts ended by their bound on the way back: a udhcpc run on a
    // link that went down under it.
    int failedMin = 0;
    int failedMax = 0;
};

void PrintTo(const LossCase& c, std::ostream* out)
{
    *out << c.name;
}

// Read without tools, as it is polled.
struct WanLook {
    bool up = false;
    bool inet = false;
};

WanLook lookAtWan()
{
    WanLook look;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return look;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || std::string(a->ifa_name) != "wwan0")
            continue;
        look.up = look.up || (a->ifa_flags & IFF_UP);
        look.inet = look.inet || (a->ifa_addr && a->ifa_addr->sa_family == AF_INET);
    }
    freeifaddrs(list);
    return look;
}

bool wanUpWithAddress()
{
    const WanLook look = lookAtWan();
    return look.up && look.inet;
}

std::string routeToTheServer()
{
    return output("ip -4 route show 10.66.0.0/24");
}

// wwan0 up with an address, the lease's route to the server's network, and
// a connection to the server from the lease's address.
void expectServerReachedThroughTheLease(Network& net, RoutedServer& server)
{
    EXPECT_TRUE(testsupport::waitUntil(wanUpWithAddress, 20s))
        << net.wanAddress() << output("ip -o link show dev wwan0");
    EXPECT_NE(routeToTheServer().find(kRoutedNetRoute), std::string::npos)
        << "routes: " << output("ip -4 route show");
    const std::string address = server.connectFromHere();
    EXPECT_EQ(address.rfind("10.64.0.", 0), 0u) << address;
}

// Every scene takes the link down, and with it the lease's routes: each
// wants a new lease.
const LossCase kCases[] = {
    {"DeletedAndRecreated",
     [](Network& net, Program&) {
         net.recreateWan();
         net.mountRawIp("N");  // a new driver instance starts in Ethernet mode
     }},
    // Renaming wants the link down; it comes back down.
    {"RenamedAwayAndBack",
     [](Network&, Program& program) {
         sh("ip link set wwan0 down && ip link set wwan0 name wwan9");
         EXPECT_TRUE(program.waitFor("Interface name 'wwan0' not found", 30s));
         sh("ip link set wwan9 name wwan0");
     }},
    // The address stays with a link set down, the routes do not.
    {"SetDownByAnotherProcess",
     [](Network&, Program& program) {
         sh("ip link set wwan0 down");
         EXPECT_TRUE(program.waitFor("Interface 'wwan0' found down while connected: setting it up", 30s));
     }},
    // The same interface, up, address and routes in place, but the switch
    // reads Ethernet mode again: the program itself takes the link down to
    // switch it.
    {"RawIpSwitchBackInEthernetMode", [](Network& net, Program&) { net.mountRawIp("N"); }},
    // Down again before the program's modem queries are done and its udhcpc
    // starts. Should the program look too early, its udhcpc runs on the down
    // link and is ended by its bound.
    {"SetDownAgainRightAfterTheProgramSetItUp",
     [](Network&, Program& program) {
         sh("ip link set wwan0 down");
         EXPECT_TRUE(program.waitFor("Interface 'wwan0' found down while connected: setting it up", 30s));
         EXPECT_TRUE(testsupport::waitUntil([] { return lookAtWan().up; }, 20s, 10ms));
         sh("ip link set wwan0 down");
     },
     0, 1},
    // udhcpc on a link that is down never ends by itself: the attempt is
    // ended and the next pass sets the link up and tries again.
    {"SetDownAsTheLeaseStarts",
     [](Network& net, Program& program) {
         net.setDownAtNextLease();
         sh("ip link set wwan0 down");
         EXPECT_TRUE(program.waitFor("Interface 'wwan0' found down while connected: setting it up", 30s));
     },
     1, 1},
    // The program never sees the link down, only the routes gone.
    {"SetDownAndUpByAnotherProcessBetweenPasses",
     [](Network&, Program&) { sh("ip link set wwan0 down && ip link set wwan0 up"); }},
};

class ConnectWanLoss : public PanelBench, public ::testing::WithParamInterface<LossCase> {};
class ConnectWanDownAtStart : public PanelBench {};

}  // namespace

TEST_P(ConnectWanLoss, UplinkComesBackWithAnAddressAndTheLeasesRoutes)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kConnected);
    Network net;
    net.mountRawIp("N");
    net.startDhcp({"10.64.0.53"}, kRoutedNetLease);
    RoutedServer server;
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("acquired dhcp successful", 40s));
    ASSERT_TRUE(wanUpWithAddress());
    ASSERT_EQ(net.rawIpWrites().size(), 1u);
    ASSERT_NE(routeToTheServer().find(kRoutedNetRoute), std::string::npos) << routeToTheServer();
    const std::string firstAddress = server.connectFromHere();
    ASSERT_EQ(firstAddress.rfind("10.64.0.", 0), 0u) << firstAddress;

    GetParam().scene(net, program);
    EXPECT_TRUE(program.waitFor("acquired dhcp successful", 45s));
    // The new interface's switch logs anew; the old one's log holds the
    // first switch alone.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !net.rawIpWrites().empty(); }, 30s));
    const auto writes = net.rawIpWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].at("value"), "Y");
    EXPECT_EQ(writes[0].at("link_up"), false);
    EXPECT_EQ(writes[0].at("accepted"), true);
    // The server's network is reached again, through the lease's route.
    expectServerReachedThroughTheLease(net, server);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(2s), 0);
    const int failed = program.count("acquired dhcp failed");
    EXPECT_GE(failed, GetParam().failedMin);
    EXPECT_LE(failed, GetParam().failedMax);
    EXPECT_EQ(program.count("ran past its limit"), failed);
    EXPECT_EQ(program.count("command: udhcpc"), 2 + failed);
}

INSTANTIATE_TEST_SUITE_P(Scenes, ConnectWanLoss, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The modem connected from the start and wwan0 down (its switch already in
// raw-IP mode, so nothing else sets it up): the first lease is asked for on
// the link set up.
TEST_F(ConnectWanDownAtStart, LeaseIsTakenOnTheLinkTheProgramSetsUp)
{
    writeSettings(0, 0);
    FakeQmiModem modem(kConnected);
    Network net;
    net.mountRawIp("Y");
    net.startDhcp({"10.64.0.53"}, kRoutedNetLease);
    RoutedServer server;
    sh("ip link set wwan0 down");
    Program program(modem.devicePath());
    ASSERT_TRUE(program.waitFor("acquired dhcp successful", 60s));
    EXPECT_GE(program.count("Interface 'wwan0' found down while connected: setting it up"), 1);
    expectServerReachedThroughTheLease(net, server);
    EXPECT_TRUE(net.rawIpWrites().empty());

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(2s), 0);
    EXPECT_EQ(program.count("command: udhcpc"), 1);
    EXPECT_EQ(program.count("acquired dhcp failed"), 0);
}
