// sandbox: --net
// When the uplink loop takes a new lease while the modem stays connected:
// the interface made anew under its name (another index), out of sight and
// back, without an IPv4 address, or without a route the lease left through
// it; and never again for the interface that still holds the lease. The
// address, the routes and the link going down while a lease is taken are
// read from the kernel, on a veth interface of the test's own network
// namespace.
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "link_down_watch.h"
#include "wan_lease.h"

namespace uplink {
void PrintTo(const Ipv4Route& route, std::ostream* out)
{
    *out << route.destination << "/" << route.mask << " via " << route.gateway;
}
}  // namespace uplink

namespace {

// What the routes through the interface look like now, against those
// through it once the lease was taken (its prefix route and one to a network
// behind the server).
enum class Routes { AsTaken, OneGone, GatewayChanged, OneMore, Unread };

struct LeaseCase {
    const char* name;
    int32_t leasedOn;  // index the last lease was taken on; 0 for none
    bool lostSince;    // the interface went out of sight after that
    int32_t index;     // the interface found now
    bool dhcpDone;
    bool hasIpv4;
    Routes routes;
    bool due;
};

const LeaseCase kCases[] = {
    {"first lease of a connection", 0, false, 7, false, false, Routes::AsTaken, true},
    {"lease held", 7, false, 7, true, true, Routes::AsTaken, false},
    {"connection dropped and back", 7, false, 7, false, true, Routes::AsTaken, true},
    {"made anew under the same name", 7, false, 9, true, false, Routes::AsTaken, true},
    {"made anew, address set by another", 7, false, 9, true, true, Routes::AsTaken, true},
    {"renamed away and back", 7, true, 7, true, true, Routes::AsTaken, true},
    {"address removed", 7, false, 7, true, false, Routes::AsTaken, true},
    // Set down and up between two looks: the address stays, and the kernel
    // puts the prefix route back, but not the lease's own.
    {"a route of the lease gone", 7, false, 7, true, true, Routes::OneGone, true},
    // Put back through another router: not the route the lease handed out.
    {"a route of the lease now via another gateway", 7, false, 7, true, true, Routes::GatewayChanged, true},
    {"a route added by another", 7, false, 7, true, true, Routes::OneMore, false},
    {"routes not readable", 7, false, 7, true, true, Routes::Unread, false},
};

const uplink::Ipv4Route kPrefix{"0000400A", "00000000", "00FFFFFF"};
const uplink::Ipv4Route kBehindServer{"0000420A", "0100400A", "00FFFFFF"};
const uplink::Ipv4Route kBehindServerViaOther{"0000420A", "FE00400A", "00FFFFFF"};
const uplink::Ipv4Route kDefault{"00000000", "0100400A", "00000000"};

std::optional<std::vector<uplink::Ipv4Route>> routesNow(Routes routes)
{
    switch (routes) {
    case Routes::AsTaken:
        return std::vector{kBehindServer, kPrefix};  // any order
    case Routes::OneGone:
        return std::vector{kPrefix};
    case Routes::GatewayChanged:
        return std::vector{kPrefix, kBehindServerViaOther};
    case Routes::OneMore:
        return std::vector{kPrefix, kDefault, kBehindServer};
    case Routes::Unread:
        return std::nullopt;
    }
    return std::nullopt;
}

void ip(const std::string& args)
{
    // The tool is not ours to leak-check in the sanitizer build.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 ip " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

TEST(WanLease, NewLeaseIsDueExactlyWhenTheHeldOneNoLongerHolds)
{
    for (const LeaseCase& c : kCases) {
        uplink::WanLease lease;
        sconnman::Interface wan;
        if (c.leasedOn) {
            wan.index = c.leasedOn;
            lease.taken(wan, std::vector{kPrefix, kBehindServer});
        }
        if (c.lostSince)
            lease.lost();
        wan.index = c.index;
        EXPECT_EQ(lease.due(wan, c.dhcpDone, c.hasIpv4, routesNow(c.routes)), c.due) << c.name;
    }
}

TEST(WanLease, Ipv4AddressIsReadFromTheKernel)
{
    ASSERT_NO_FATAL_FAILURE(ip("link add wan9 type veth peer name wan9p"));
    EXPECT_FALSE(uplink::has_ipv4_address("wan9"));
    ip("addr add fd00::9/64 dev wan9");
    EXPECT_FALSE(uplink::has_ipv4_address("wan9"));  // IPv6 alone is no lease
    ip("addr add 10.9.0.9/24 dev wan9");
    EXPECT_TRUE(uplink::has_ipv4_address("wan9"));
    ip("addr flush dev wan9");
    EXPECT_FALSE(uplink::has_ipv4_address("wan9"));
}

TEST(WanLease, RoutesThroughTheInterfaceAreReadFromTheKernel)
{
    ASSERT_NO_FATAL_FAILURE(ip("link add wan9 type veth peer name wan9p"));
    ip("link set wan9p up");
    EXPECT_EQ(uplink::ipv4_routes_through("wan9"), std::vector<uplink::Ipv4Route>{});
    ip("addr add 10.64.0.2/24 dev wan9");
    ip("link set wan9 up");
    ip("route add 10.66.0.0/24 via 10.64.0.1 dev wan9");
    ip("route add default via 10.64.0.1 dev wan9");
    const auto leased = uplink::ipv4_routes_through("wan9");
    ASSERT_TRUE(leased);
    EXPECT_EQ(leased->size(), 3u);
    for (const auto& route : {kPrefix, kBehindServer, kDefault})
        EXPECT_NE(std::find(leased->begin(), leased->end(), route), leased->end()) << route.destination;
    EXPECT_EQ(uplink::ipv4_routes_through("wan9p"), std::vector<uplink::Ipv4Route>{});

    // Down and up: the address and its prefix route come back, the others
    // do not, and the lease taken before is due.
    ip("link set wan9 down");
    ip("link set wan9 up");
    EXPECT_EQ(uplink::ipv4_routes_through("wan9"), std::vector{kPrefix});
    uplink::WanLease lease;
    sconnman::Interface wan;
    wan.index = 9;
    lease.taken(wan, leased);
    EXPECT_TRUE(lease.due(wan, true, uplink::has_ipv4_address("wan9"), uplink::ipv4_routes_through("wan9")));
}

// Whether the link went down while a lease was taken: a down of this link
// (or the interface deleted), or announcements lost, so that nothing tells
// it stayed up; never a change that leaves the lease's routes in place.
TEST(WanLease, LinkDownWatchTellsADownOfItsOwnLink)
{
    // Changes of another link, many more than the watch has room for
    // while nobody reads.
    std::string burst;
    for (int i = 0; i < 4000; ++i)
        burst += "link set wan9p mtu " + std::to_string(1300 + i % 2) + "\n";
    struct WatchCase {
        const char* name;
        std::string meanwhile;  // `ip -batch` lines run between construction and the question
        bool down;
    };
    const WatchCase cases[] = {
        {"nothing", "", false},
        {"down and up at once", "link set wan9 down\nlink set wan9 up\n", true},
        {"deleted", "link del wan9\n", true},
        // The peer's end down and up: no carrier meanwhile, but the link stays
        // up, and the routes through it.
        {"another link down and up", "link set wan9p down\nlink set wan9p up\n", false},
        {"address and routes changed",
         "addr flush dev wan9\naddr add 10.64.0.7/24 dev wan9\nroute add 10.66.0.0/24 via 10.64.0.1 dev wan9\n", false},
        {"MTU changed", "link set wan9 mtu 1400\n", false},
        // Each announcement comes in a datagram of its own: the down is
        // found past those of another link's change.
        {"down and up after another link's change", "link set wan9p mtu 1400\nlink set wan9 down\nlink set wan9 up\n",
         true},
        {"announcements lost", burst, true},
    };
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(ip("link add wan9 type veth peer name wan9p"));
        ip("addr add 10.64.0.2/24 dev wan9");
        ip("link set wan9p up");
        ip("link set wan9 up");
        uplink::LinkDownWatch watch(static_cast<int32_t>(if_nametoindex("wan9")));
        testsupport::writeFile("/tmp/wan9.batch", c.meanwhile);
        ip("-batch /tmp/wan9.batch");
        EXPECT_EQ(watch.went_down(), c.down);
        std::system("ASAN_OPTIONS=detect_leaks=0 ip link del wan9 2>/dev/null");
    }
}
