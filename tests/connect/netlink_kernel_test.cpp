// sandbox: --net
// Link control against the kernel's routing netlink in the test's own
// network namespace.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interface_manager.h"
#include "log.h"
#include "log_capture.h"
#include "process_hooks.h"
#include "tarvex/command_runner.h"

using sconnman::Interface;

namespace {

std::string output(const std::string& command)
{
    const execute_return r = execute_command_ret(command.c_str());
    std::string text;
    for (const auto& piece : r.output)
        text += piece;
    return text;
}

void sh(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

const Interface* find(const std::vector<Interface>& list, const std::string& name)
{
    for (const Interface& i : list)
        if (sconnman::interface_name(i) == name)
            return &i;
    return nullptr;
}

class NetlinkKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        sconnman::log_function = uplink::log_hook;
        sh("ip link del big0 2>/dev/null; ip link del wwan0 2>/dev/null; true");
    }
    void TearDown() override
    {
        sconnman::log_function = nullptr;
        std::system("ip link del big0 2>/dev/null; ip link del wwan0 2>/dev/null");
    }
    testsupport::LogCapture log;
};

}  // namespace

TEST_F(NetlinkKernel, FindsWwan0BehindAnInterfaceWithEightyAlternativeNames)
{
    // big0 comes first in the dump; its description (about 11 KB) does not
    // fit an 8 KiB datagram, and a cut read would end the dump before wwan0.
    sh("ip link add big0 type veth peer name big1");
    std::string script;
    for (int i = 0; i < 80; ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "alt%03d-%0120d", i, 0);
        script += "link property add dev big0 altname " + std::string(name) + "\n";
    }
    {
        FILE* f = std::fopen("/tmp/altnames.batch", "w");
        ASSERT_NE(f, nullptr);
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    sh("ip -batch /tmp/altnames.batch");
    sh("ip link add wwan0 type veth peer name wpeer");

    // The program's own context: an 8 KiB receive makes the kernel end the
    // dump after big0, with success.
    sconnman::init_netlink_ctx();
    const std::vector<Interface> list = sconnman::list_interfaces();
    sconnman::net_ctx.reset();
    EXPECT_NE(find(list, "big0"), nullptr);
    EXPECT_NE(find(list, "wwan0"), nullptr);
    EXPECT_NE(find(list, "wpeer"), nullptr);
}

TEST_F(NetlinkKernel, SocketIsCloseOnExec)
{
    sconnman::NetlinkCtx ctx;
    const int flags = fcntl(ctx.socket(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(NetlinkKernel, CountersMatchIpAndLinksGoUpAndDownByName)
{
    sh("ip link add wwan0 type veth peer name wpeer && ip link set wpeer up && ip link set wwan0 up");
    sh("ip addr add 10.77.0.1/24 dev wwan0 && ip addr add 10.77.0.2/24 dev wpeer");
    // Some traffic over the pair, so the counters are not all zero: until a
    // ping is answered (a pair just set up may not carry one yet on a busy
    // machine), at most 50 tries.
    std::system("for i in $(seq 50); do ping -c 3 -i 0.2 -W 1 -I wwan0 10.77.0.2 >/dev/null 2>&1 && break; "
                "sleep 0.2; done");

    // The link may still carry the kernel's own chatter (neighbour
    // discovery): our counters lie between two readings of ip.
    const auto before = nlohmann::json::parse(output("ip -s -j link show dev wwan0")).at(0).at("stats64");
    sconnman::init_netlink_ctx();
    const std::vector<Interface> list = sconnman::list_interfaces();
    const auto ip = nlohmann::json::parse(output("ip -s -j link show dev wwan0"));
    const auto& after = ip.at(0).at("stats64");
    const Interface* wan = find(list, "wwan0");
    ASSERT_NE(wan, nullptr);
    auto within = [&](uint64_t ours, const char* dir, const char* field) {
        EXPECT_GE(ours, before.at(dir).at(field).get<uint64_t>()) << dir << " " << field;
        EXPECT_LE(ours, after.at(dir).at(field).get<uint64_t>()) << dir << " " << field;
    };
    within(wan->stats.rx_bytes, "rx", "bytes");
    within(wan->stats.rx_packets, "rx", "packets");
    within(wan->stats.rx_dropped, "rx", "dropped");
    within(wan->stats.tx_bytes, "tx", "bytes");
    within(wan->stats.tx_packets, "tx", "packets");
    within(wan->stats.tx_dropped, "tx", "dropped");
    EXPECT_GT(wan->stats.tx_packets, 0u);
    EXPECT_EQ(wan->index, ip.at(0).at("ifindex").get<int>());
    EXPECT_EQ(wan->mtu, ip.at(0).at("mtu").get<uint32_t>());

    EXPECT_EQ(sconnman::set_link_state_global(*wan, false), 0);
    EXPECT_EQ(output("cat /sys/class/net/wwan0/flags").substr(0, 6), "0x1002");
    EXPECT_EQ(sconnman::set_link_state_global(*wan, true), 0);
    EXPECT_EQ(output("cat /sys/class/net/wwan0/flags").substr(0, 6), "0x1003");

    Interface unknown;
    std::strcpy(unknown.name, "nosuch0");
    EXPECT_EQ(sconnman::set_link_state_global(unknown, true), -1);
    EXPECT_TRUE(log.contains(tarvex::level::err, "RTM_SETLINK error for nosuch0: No such device(-19)"));
    sconnman::net_ctx.reset();
}
