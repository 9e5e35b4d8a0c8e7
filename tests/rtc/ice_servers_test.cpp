// sandbox: --net --tmpfs /tmp --overlay /etc
// ICE server names: resolved without holding up other connections (a name
// server that never answers delays only the connection that names it), and
// every address of every server used, IPv6 included. The sandbox's own
// /etc/hosts and /etc/resolv.conf say what names resolve to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/rtc.hpp"
#include "sdptransform.hpp"
#include "viewer_lab.h"

namespace {

using namespace std::chrono_literals;
using Gathering = rtc::PeerConnection::GatheringState;
using viewerlab::sh;

class IceServers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No link-local addresses: libnice cannot bind them without a scope.
        sh("ip link set lo up && ip link add ic0 type veth peer name ic1 && ip link set ic0 addrgenmode none && "
           "ip link set ic1 addrgenmode none && ip addr add 10.79.0.1/24 dev ic0 && "
           "ip -6 addr add fd00:79::1/64 dev ic0 nodad && ip link set ic0 up && ip link set ic1 up");
        std::ofstream("/etc/hosts") << "127.0.0.1 localhost\nfd00:79::1 turn6.test\n";
        // A name server that takes the questions and never answers.
        std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";
        s_deafDns = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(s_deafDns, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    static inline int s_deafDns = -1;
};

std::shared_ptr<rtc::PeerConnection> offerer(const rtc::Configuration& config)
{
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    rtc::Description::Video video("video-stream", rtc::Description::Direction::SendOnly);
    video.addVideoCodec(96, "H264");
    pc->addTrack(video);
    return pc;
}

// Starts gathering; the future is ready with the offer once it completed.
std::future<std::string> gather(const std::shared_ptr<rtc::PeerConnection>& pc)
{
    auto done = std::make_shared<std::promise<std::string>>();
    auto future = done->get_future();
    std::weak_ptr<rtc::PeerConnection> weak = pc;
    pc->onGatheringStateChange([done, weak](Gathering state) {
        if (state != Gathering::Complete)
            return;
        if (auto p = weak.lock())
            done->set_value(std::string(*p->localDescription()));
    });
    pc->setLocalDescription();
    return future;
}

std::vector<std::string> candidates(const std::string& sdp)
{
    std::vector<std::string> out;
    const auto parsed = sdptransform::parse(sdp);
    for (const auto& m : parsed["media"])
        if (m.contains("candidates"))
            for (const auto& c : m["candidates"])
                out.push_back(c["type"].get<std::string>() + " " + c["ip"].get<std::string>());
    return out;
}

// A viewer's set-up must not wait for another viewer's slow name server:
// the connection naming it is made at once and gathers once the name
// server gave up, while one made after it gathers meanwhile.
TEST_F(IceServers, ASlowNameServerHoldsUpOnlyItsOwnConnection)
{
    rtc::Configuration slowConfig;
    slowConfig.iceServers.emplace_back("stun:stun.slow.test:3478");
    auto slow = offerer(slowConfig);
    auto slowOffer = gather(slow);

    auto fast = offerer({});
    auto fastOffer = gather(fast);
    ASSERT_EQ(fastOffer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(slow->gatheringState(), Gathering::InProgress) << "the slow name was resolved before the next connection";

    ASSERT_EQ(slowOffer.wait_for(30s), std::future_status::ready) << "an unresolvable server must not stop gathering";
    const auto offerText = slowOffer.get();
    EXPECT_FALSE(candidates(offerText).empty()) << offerText;

    // Closed while its name is still being resolved: nothing is left to run.
    auto abandoned = offerer(slowConfig);
    gather(abandoned);
    abandoned->close();
    abandoned.reset();
}

// Every TURN server given is asked, each at all its addresses: a name that
// does not resolve is skipped, one that resolves to IPv6 only is asked (the
// "server" here takes the Allocate request and answers nothing).
TEST_F(IceServers, AsksEveryTurnServerAtIpv6AddressesToo)
{
    const int server = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(3478);
    inet_pton(AF_INET6, "fd00:79::1", &address.sin6_addr);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{10, 0};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    rtc::Configuration config;
    for (const char* url : {"turn:nowhere.slow.test:3478", "turn:turn6.test:3478"}) {
        rtc::IceServer relay(url);
        relay.username = "viewer";
        relay.password = "secret";
        config.iceServers.push_back(relay);
    }
    config.iceTransportPolicy = rtc::TransportPolicy::Relay;
    auto pc = offerer(config);
    auto offer = gather(pc);
    unsigned char request[1500];
    const auto n = recv(server, request, sizeof request, 0);
    ASSERT_GE(n, 20) << "no request reached the IPv6 TURN server";
    EXPECT_EQ((request[0] << 8) | request[1], 0x0003) << "a STUN Allocate request";
    close(server);
}

}  // namespace
