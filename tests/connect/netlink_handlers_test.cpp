// The rtnetlink reply handlers on crafted datagrams.
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "log_capture.h"
#include "netlink_handlers.h"
#include "process_hooks.h"

using sconnman::Interface;

namespace {

// Builds datagrams of netlink messages with attributes.
class Datagram {
public:
    // Starts a message; returns its offset.
    size_t begin(uint16_t type)
    {
        // Writes a zeroed header that carries only the type. end() fills in its length later, so
        // callers keep the returned offset until then.
        const size_t at = m_bytes.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        append(&h, sizeof h);
        return at;
    }
    void append(const void* data, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + n);
    }
    void pad()
    {
        // Netlink messages and attributes start on 4-byte boundaries, so zero bytes are added up
        // to the next multiple of 4.
        while (m_bytes.size() % 4)
            m_bytes.push_back(0);
    }
    void attr(uint16_t type, const void* payload, uint16_t n)
    {
        rtattr a{};
        // rta_len counts the header and payload but not the padding after them. A 5-byte payload
        // gives a length of 9, followed by 3 pad bytes.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
        a.rta_type = type;
        append(&a, sizeof a);
        append(payload, n);
        pad();
    }
    // The terminating NUL is sent as part of the payload.
    void attr(uint16_t type, const std::string& text) { attr(type, text.c_str(), static_cast<uint16_t>(text.size() + 1)); }
    // Closes the message started at `at`; `length` overrides its length field.
    void end(size_t at, long length = -1)
    {
        // nlmsg_len is the header's first field, so it is written over the four bytes at `at`. By
        // default it spans the header and everything appended since, including the last
        // attribute's padding. Passing a length builds a message whose length field disagrees with
        // its bytes.
        const uint32_t n = length < 0 ? static_cast<uint32_t>(m_bytes.size() - at) : static_cast<uint32_t>(length);
        std::memcpy(m_bytes.data() + at, &n, sizeof n);
        pad();
    }
    void link(int index, const std::string& name, const std::vector<uint8_t>& mac = {})
    {
        // One RTM_NEWLINK message: an ifinfomsg, then the name, an optional address and an MTU of
        // 1500. The tests read each of these back, and the flags value is checked unchanged.
        const size_t at = begin(RTM_NEWLINK);
        ifinfomsg info{};
        info.ifi_type = 1;
        info.ifi_index = index;
        info.ifi_flags = 0x1043;
        append(&info, sizeof info);
        attr(IFLA_IFNAME, name);
        if (!mac.empty())
            attr(IFLA_ADDRESS, mac.data(), static_cast<uint16_t>(mac.size()));
        const uint32_t mtu = 1500;
        attr(IFLA_MTU, &mtu, sizeof mtu);
        end(at);
    }
    void done()
    {
        // NLMSG_DONE carries a 4-byte status after its header, here zero.
        const size_t at = begin(NLMSG_DONE);
        const int32_t zero = 0;
        append(&zero, sizeof zero);
        end(at);
    }
    void error(int32_t code)
    {
        const size_t at = begin(NLMSG_ERROR);
        // A zero error code makes this reply an acknowledgement.
        nlmsgerr e{};
        e.error = code;
        append(&e, sizeof e);
        end(at);
    }
    void stats(int index, uint64_t base)
    {
        const size_t at = begin(RTM_NEWSTATS);
        if_stats_msg m{};
        m.ifindex = static_cast<uint32_t>(index);
        m.filter_mask = 1;
        append(&m, sizeof m);
        rtnl_link_stats64 s{};
        // Each counter gets a distinct offset from base, so a field copied into the wrong place,
        // or taken from another interface's message, shows up as a wrong number.
        s.rx_packets = base + 1;
        s.tx_packets = base + 2;
        s.rx_bytes = base + 3;
        s.tx_bytes = base + 4;
        s.rx_errors = base + 5;
        s.tx_errors = base + 6;
        s.rx_dropped = base + 7;
        s.tx_dropped = base + 8;
        attr(IFLA_STATS_LINK_64, &s, sizeof s);
        end(at);
    }
    // The handlers take a raw pointer and an unsigned length, which these two accessors supply.
    std::vector<uint8_t>& bytes() { return m_bytes; }
    unsigned size() const { return static_cast<unsigned>(m_bytes.size()); }

private:
    std::vector<uint8_t> m_bytes;
};

// Routes the library's log lines into the capture.
struct LogToCapture {
    // The hook is set in the constructor and cleared in the destructor, so it is removed even when
    // an ASSERT ends the test early.
    LogToCapture() { sconnman::log_function = uplink::log_hook; }
    ~LogToCapture() { sconnman::log_function = nullptr; }
    testsupport::LogCapture log;
};

}  // namespace

TEST(LinkDumpHandler, WalksEveryMessageOfADatagramAndEndsAtDone)
{
    Datagram d;
    d.link(1, "lo");
    d.link(2, "eth0", {1, 2, 3, 4, 5, 6});
    d.link(3, "wwan0");
    std::vector<Interface> out;
    // With no NLMSG_DONE the handler is expected to return 1, so the dump continues, after
    // appending all three links in order. A datagram that holds NLMSG_DONE returns 0.
    EXPECT_EQ(sconnman::handle_link_dump(d.bytes().data(), d.size(), out), 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_STREQ(out[2].name, "wwan0");
    EXPECT_EQ(out[2].index, 3);
    EXPECT_EQ(out[2].mtu, 1500u);
    EXPECT_EQ(out[2].flags, 0x1043u);
    EXPECT_EQ(out[1].mac[5], 6);

    Datagram end;
    end.done();
    EXPECT_EQ(sconnman::handle_link_dump(end.bytes().data(), end.size(), out), 0);
}

TEST(LinkDumpHandler, MessageRunningPastTheDatagramEndsTheWalkAndAsksForMore)
{
    Datagram d;
    d.link(1, "lo");
    const size_t cut = d.size();
    d.link(2, "wwan0");
    std::vector<Interface> out;
    // The second message is cut in the middle.
    EXPECT_EQ(sconnman::handle_link_dump(d.bytes().data(), static_cast<unsigned>(cut + 24), out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_STREQ(out[0].name, "lo");
    // A length below the header's own size ends the walk too.
    Datagram bad;
    const size_t at = bad.begin(RTM_NEWLINK);
    // The forged length leaves no room for an ifinfomsg, so nothing may be appended and out still
    // holds only lo.
    bad.end(at, 8);
    EXPECT_EQ(sconnman::handle_link_dump(bad.bytes().data(), bad.size(), out), 1);
    EXPECT_EQ(out.size(), 1u);
}

TEST(LinkDumpHandler, AttributesAreReadOnlyWithinTheirOwnLengths)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> mac;
        std::string name;
        std::string expectName;
        uint8_t expectMac0;
    };
    // A 5-byte address is shorter than a MAC, so none of it is copied. 19 letters plus the NUL are
    // cut to 15 characters, leaving room for a terminator.
    const Case cases[] = {
        {"short address keeps a zero mac", {9, 9, 9, 9, 9}, "eth1", "eth1", 0},
        {"20-byte name keeps its first 15 characters", {7, 1, 2, 3, 4, 5}, "abcdefghijklmnopqrs", "abcdefghijklmno", 7},
        {"no address attribute", {}, "eth2", "eth2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Datagram d;
        d.link(4, c.name, c.mac);
        std::vector<Interface> out;
        sconnman::handle_link_dump(d.bytes().data(), d.size(), out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(std::string(out[0].name), c.expectName);
        EXPECT_EQ(out[0].mac[0], c.expectMac0);
    }

    // A name attribute without a NUL, whose length claims more than its
    // message holds: the walk stops at the message's end, and the bytes
    // after it (the next message) never become part of the name.
    Datagram d;
    const size_t at = d.begin(RTM_NEWLINK);
    ifinfomsg info{};
    info.ifi_index = 5;
    d.append(&info, sizeof info);
    rtattr a{};
    // The attribute actually written is 8 bytes: a 4-byte header and 4 name bytes.
    a.rta_len = 40;
    a.rta_type = IFLA_IFNAME;
    d.append(&a, sizeof a);
    d.append("wwan", 4);
    d.end(at);
    d.link(6, "after");
    std::vector<Interface> out;
    sconnman::handle_link_dump(d.bytes().data(), d.size(), out);
    ASSERT_EQ(out.size(), 2u);
    // The overlong attribute is expected to be dropped whole, leaving an empty name rather than a
    // partial "wwan".
    EXPECT_STREQ(out[0].name, "");
    EXPECT_STREQ(out[1].name, "after");

    // A name that fills its payload without a NUL stays within it.
    Datagram exact;
    const size_t at2 = exact.begin(RTM_NEWLINK);
    exact.append(&info, sizeof info);
    // n = 5 sends just "wwan0" with no NUL, followed by 3 pad bytes. Those zeros lie outside
    // rta_len, so the name must be bounded by the attribute's length alone.
    exact.attr(IFLA_IFNAME, "wwan0xyz", 5);
    exact.end(at2);
    out.clear();
    sconnman::handle_link_dump(exact.bytes().data(), exact.size(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_STREQ(out[0].name, "wwan0");
}

TEST(StatsHandler, StoresOnlyTheCountersOfItsOwnInterface)
{
    Datagram d;
    d.stats(1, 100);
    d.stats(3, 300);
    d.stats(4, 400);
    Interface wan;
    wan.index = 3;
    // The messages for indexes 1 and 4 must be skipped, and with no NLMSG_DONE the handler still
    // returns 1. Index 3 was built with base 300, so its counters read 301 to 308 field by field.
    EXPECT_EQ(sconnman::handle_stats_dump(d.bytes().data(), d.size(), wan), 1);
    EXPECT_EQ(wan.stats.rx_bytes, 303u);
    EXPECT_EQ(wan.stats.rx_packets, 301u);
    EXPECT_EQ(wan.stats.rx_errors, 305u);
    EXPECT_EQ(wan.stats.rx_dropped, 307u);
    EXPECT_EQ(wan.stats.tx_bytes, 304u);
    EXPECT_EQ(wan.stats.tx_packets, 302u);
    EXPECT_EQ(wan.stats.tx_errors, 306u);
    EXPECT_EQ(wan.stats.tx_dropped, 308u);

    // A statistics attribute too short for the counters is ignored.
    Datagram shortStats;
    const size_t at = shortStats.begin(RTM_NEWSTATS);
    if_stats_msg m{};
    m.ifindex = 3;
    shortStats.append(&m, sizeof m);
    const uint64_t one = 1;
    // An 8-byte payload, far shorter than rtnl_link_stats64, must leave every counter at its
    // initial 0.
    shortStats.attr(IFLA_STATS_LINK_64, &one, sizeof one);
    shortStats.end(at);
    Interface other;
    other.index = 3;
    sconnman::handle_stats_dump(shortStats.bytes().data(), shortStats.size(), other);
    EXPECT_EQ(other.stats.rx_packets, 0u);
}

TEST(SetLinkHandler, AcknowledgementEndsAndErrorReplyIsLoggedWithTheName)
{
    LogToCapture capture;
    Datagram ack;
    ack.error(0);
    // An error message with code 0 is the acknowledgement that ends the wait, so the handler
    // returns 0.
    EXPECT_EQ(sconnman::handle_setlink_ack(ack.bytes().data(), ack.size(), "wwan0"), 0);

    Datagram err;
    err.error(-19);
    EXPECT_EQ(sconnman::handle_setlink_ack(err.bytes().data(), err.size(), "wwan9"), -1);
    // The logged line pairs the system's text for the code with the raw number and the name passed
    // in.
    EXPECT_TRUE(capture.log.contains(tarvex::level::err, "RTM_SETLINK error for wwan9: No such device(-19)"));

    std::vector<Interface> out;
    // The same error reply fed to the link dump handler also returns -1, and its log line carries
    // no interface name.
    EXPECT_EQ(sconnman::handle_link_dump(err.bytes().data(), err.size(), out), -1);
    EXPECT_TRUE(capture.log.contains(tarvex::level::err, "RTM_GETLINK error: No such device(-19)"));

    // Any number a reply may hold is logged, the one no negation can make positive too.
    Datagram odd;
    odd.error(std::numeric_limits<int32_t>::min());
    EXPECT_EQ(sconnman::handle_setlink_ack(odd.bytes().data(), odd.size(), "wwan0"), -1);
    // The expected text shows the raw value unchanged, alongside a generic description.
    EXPECT_TRUE(capture.log.contains(tarvex::level::err, "RTM_SETLINK error for wwan0: Unknown error(-2147483648)"));

    // An error message too short to hold its code is not read.
    Datagram cut;
    const size_t at = cut.begin(NLMSG_ERROR);
    cut.end(at);
    // Only the 16-byte header is sent, with no nlmsgerr behind it, and the handler returns 1 as if
    // nothing final had arrived.
    EXPECT_EQ(sconnman::handle_setlink_ack(cut.bytes().data(), cut.size(), "wwan0"), 1);
}
