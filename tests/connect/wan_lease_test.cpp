// sandbox: --net
// When the uplink loop takes a new lease while the modem stays connected:
// the interface made anew under its name (another index), out of sight and
// back, or without an IPv4 address; and never again for the interface that
// still holds the lease. The address is read from the kernel, on a veth
// interface of the test's own network namespace.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "wan_lease.h"

namespace {

struct LeaseCase {
    const char* name;
    int32_t leasedOn;  // index the last lease was taken on; 0 for none
    bool lostSince;    // the interface went out of sight after that
    int32_t index;     // the interface found now
    bool dhcpDone;
    bool hasIpv4;
    bool due;
};

const LeaseCase kCases[] = {
    {"first lease of a connection", 0, false, 7, false, false, true},
    {"lease held", 7, false, 7, true, true, false},
    {"connection dropped and back", 7, false, 7, false, true, true},
    {"made anew under the same name", 7, false, 9, true, false, true},
    {"made anew, address set by another", 7, false, 9, true, true, true},
    {"renamed away and back", 7, true, 7, true, true, true},
    {"address removed", 7, false, 7, true, false, true},
};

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
            lease.taken(wan);
        }
        if (c.lostSince)
            lease.lost();
        wan.index = c.index;
        EXPECT_EQ(lease.due(wan, c.dhcpDone, c.hasIpv4), c.due) << c.name;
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
