// sandbox: --net --tmpfs /tmp --tmpfs /var
// The peer connection without a viewer: the offer once gathering completes,
// STUN and TURN candidates from coturn, answers that must be refused, and
// teardown from any thread (a callback thread included) without waiting.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "peer_process.h"
#include "rtc/rtc.hpp"
#include "sdptransform.hpp"
#include "turn_server.h"

namespace {

using namespace std::chrono_literals;
using Gathering = rtc::PeerConnection::GatheringState;

// A failed ASSERT here returns only from this helper: the caller runs on, with the test marked
// failed. std::system gives 0 only when the shell ran the whole command chain and it exited with
// status 0.
void sh(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A private address for host candidates (ICE skips loopback).
class Lab : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once for the suite and gives lc0 the non-loopback address 10.78.0.1. The gathering
        // test looks for it as a host candidate, and the coturn test binds its server to it.
        sh("ip link set lo up && ip link add lc0 type veth peer name lc1 && ip addr add 10.78.0.1/24 dev lc0 && "
           "ip link set lc0 up && ip link set lc1 up");
    }
};

// Every offer here has a send-only H264 video track with SSRC 42 and an unordered data channel
// with no retransmits. Defaulting the configuration gives plain host gathering with no ICE
// servers.
std::shared_ptr<rtc::PeerConnection> offerer(const rtc::Configuration& config = {})
{
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    rtc::Description::Video video("video-stream", rtc::Description::Direction::SendOnly);
    video.addVideoCodec(96, "H264");
    video.addSSRC(42, "video-stream", "stream0", "video-stream");
    pc->addTrack(video);
    rtc::DataChannelInit init;
    init.reliability.unordered = true;
    init.reliability.maxRetransmits = 0;
    pc->createDataChannel("telemetry", init);
    return pc;
}

// Waits for the complete offer; returns its text.
std::string gatheredOffer(rtc::PeerConnection& pc, std::chrono::seconds timeout = 10s)
{
    // call_once guards set_value, which throws if called twice on one promise, in case Complete is
    // reported more than once.
    std::promise<void> complete;
    std::once_flag once;
    pc.onGatheringStateChange([&](Gathering state) {
        if (state == Gathering::Complete)
            std::call_once(once, [&] { complete.set_value(); });
    });
    pc.setLocalDescription();
    // On timeout it returns an empty string, so callers test the result with empty().
    if (complete.get_future().wait_for(timeout) != std::future_status::ready)
        return {};
    // Dropping the handler before returning keeps later state changes from touching this frame's
    // promise and once_flag after they are gone.
    pc.onGatheringStateChange(nullptr);
    return std::string(*pc.localDescription());
}

std::vector<std::string> candidateTypes(const std::string& sdp)
{
    std::vector<std::string> types;
    const auto parsed = sdptransform::parse(sdp);
    for (const auto& m : parsed["media"])
        if (m.contains("candidates"))
            for (const auto& c : m["candidates"])
                types.push_back(c["type"].get<std::string>() + " " + c["ip"].get<std::string>());
    return types;
}

TEST_F(Lab, OfferHoldsTheCandidatesOnceGatheringIsComplete)
{
    auto pc = offerer();
    EXPECT_EQ(pc->gatheringState(), Gathering::New);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Gathering> seen;
    std::vector<std::thread::id> threads;
    std::string offerAtComplete;
    std::weak_ptr<rtc::PeerConnection> weak = pc;
    // The handler records each state and the thread it ran on under the mutex. At Complete it
    // reads the offer through the weak pointer, so the callback never keeps the connection alive.
    pc->onGatheringStateChange([&, weak](Gathering state) {
        std::lock_guard lock(mutex);
        seen.push_back(state);
        threads.push_back(std::this_thread::get_id());
        if (state == Gathering::Complete)
            if (auto p = weak.lock())
                offerAtComplete = std::string(*p->localDescription());
        changed.notify_all();
    });
    const auto start = std::chrono::steady_clock::now();
    pc->setLocalDescription();
    std::unique_lock lock(mutex);
    // The predicate waits until the offer text is set and ignores spurious wakeups. Failing after
    // 10 s ends the test instead of hanging it.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !offerAtComplete.empty(); }));
    const auto gatheringTime = std::chrono::steady_clock::now() - start;
    EXPECT_LT(gatheringTime, 3s);
    const auto types = candidateTypes(offerAtComplete);
    EXPECT_NE(std::find(types.begin(), types.end(), "host 10.78.0.1"), types.end()) << ::testing::PrintToString(types);
    EXPECT_EQ(pc->localDescription()->typeString(), "offer");
    EXPECT_NE(offerAtComplete.find("a=end-of-candidates\r\n"), std::string::npos);
    // Exactly two transitions, in this order. Any repeat or missing state fails.
    EXPECT_EQ(seen, (std::vector<Gathering>{Gathering::InProgress, Gathering::Complete}));
    // Each callback must come from another thread, never synchronously from inside
    // setLocalDescription.
    for (auto id : threads)
        EXPECT_NE(id, std::this_thread::get_id()) << "a callback ran inside the call";
}

TEST_F(Lab, GathersServerReflexiveAndRelayCandidatesFromCoturn)
{
    // Starts coturn on the lab address with the same credentials the relay entry below uses, and
    // waits until it is ready.
    testsupport::PeerProcess turn(testsupport::turnServerCommand("10.78.0.1", "viewer", "secret"));
    ASSERT_TRUE(testsupport::waitForTurnServer(turn, "10.78.0.1", testsupport::kPeerReadyLimit));

    rtc::Configuration config;
    config.iceServers.emplace_back("stun:10.78.0.1:3478");
    rtc::IceServer relay("turn:10.78.0.1:3478?transport=udp");
    relay.username = "viewer";
    relay.password = "secret";
    config.iceServers.push_back(relay);
    auto pc = offerer(config);
    auto types = candidateTypes(gatheredOffer(*pc));
    EXPECT_NE(std::find(types.begin(), types.end(), "relay 10.78.0.1"), types.end()) << ::testing::PrintToString(types);

    // Relay only: nothing but relay candidates.
    config.iceTransportPolicy = rtc::TransportPolicy::Relay;
    auto relayOnly = offerer(config);
    types = candidateTypes(gatheredOffer(*relayOnly));
    ASSERT_FALSE(types.empty());
    for (const auto& t : types)
        EXPECT_EQ(t.rfind("relay ", 0), 0u) << t;
}

TEST(PeerConnectionAnswers, RefusesAnswersItCannotUse)
{
    // A minimal data-channel answer. Each case below removes one required line from it.
    const std::string good = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                             "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                             "a=fingerprint:sha-256 00:11\r\na=setup:active\r\na=mid:data\r\n";
    struct Case {
        std::string sdp;
        std::string type;
        bool parses;
        bool accepted;
    };
    // Erases the line plus its trailing "\r\n", hence size + 2.
    const auto without = [&](const std::string& line) {
        auto s = good;
        s.erase(s.find(line), line.size() + 2);
        return s;
    };
    const Case cases[] = {
        {good, "answer", true, true},
        {"", "answer", false, false},
        {"not sdp at all", "answer", false, false},
        {"v=0\r\ns=-\r\n", "answer", false, false},  // no media section
        {good, "bogus", false, false},
        {good, "offer", true, false},  // this side makes the offers
        {without("a=ice-ufrag:abcd"), "answer", true, false},
        {without("a=ice-pwd:abcdefghijklmnopqrstuvwx"), "answer", true, false},
        {without("a=fingerprint:sha-256 00:11"), "answer", true, false},
    };
    for (const auto& c : cases) {
        std::optional<rtc::Description> description;
        try {
            // "parses" records whether the Description constructor accepts the text and type.
            // "accepted" records whether the connection then takes it as the remote answer.
            description.emplace(c.sdp, c.type);
        } catch (const std::invalid_argument&) {
        }
        EXPECT_EQ(description.has_value(), c.parses) << c.sdp << " / " << c.type;
        if (!description)
            continue;
        rtc::PeerConnection pc;
        pc.createDataChannel("x");
        // A remote description set before any local offer is refused with logic_error, whatever
        // its content.
        EXPECT_THROW(pc.setRemoteDescription(*description), std::logic_error) << "before the offer";
        pc.setLocalDescription();
        if (c.accepted) {
            EXPECT_NO_THROW(pc.setRemoteDescription(*description));
            EXPECT_EQ(pc.state(), rtc::PeerConnection::State::Connecting);
        } else {
            // After the offer, answers the constructor accepted but the connection cannot use are
            // refused with invalid_argument.
            EXPECT_THROW(pc.setRemoteDescription(*description), std::invalid_argument) << c.sdp;
        }
    }
}

// The streamer drops viewers from callbacks and from other threads while
// their connections are busy; none of it may wait for the network.
// A channel id the association has no stream for is refused where it is
// asked for, not left to fail on its first message.
TEST(PeerConnectionChannels, RefusesAChannelIdBeyondTheAssociationsStreams)
{
    rtc::PeerConnection pc;
    rtc::DataChannelInit init;
    init.id = 255;
    // Ids up to 255 are accepted; 256 must throw at creation.
    EXPECT_NO_THROW(pc.createDataChannel("last", init));
    init.id = 256;
    EXPECT_THROW(pc.createDataChannel("beyond", init), std::invalid_argument);
}

TEST_F(Lab, TearsDownFromAnyThreadWithoutWaiting)
{
    // The last reference goes inside the connection's own callback.
    {
        std::mutex mutex;
        std::condition_variable done;
        bool destroyed = false;
        auto pc = offerer();
        // Second owner, captured by reference. Once pc is reset at 808 it is the only one, so
        // resetting it inside the callback destroys the connection on the callback's own thread.
        std::shared_ptr<rtc::PeerConnection> holder = pc;
        pc->onGatheringStateChange([&](Gathering state) {
            if (state != Gathering::Complete)
                return;
            holder.reset();
            std::lock_guard lock(mutex);
            destroyed = true;
            done.notify_all();
        });
        pc->setLocalDescription();
        std::weak_ptr<rtc::PeerConnection> weak = pc;
        pc.reset();
        std::unique_lock lock(mutex);
        // Success means the callback got past destroying its own connection, rather than blocking.
        EXPECT_TRUE(done.wait_for(lock, 10s, [&] { return destroyed; }));
        // The connection is gone after the callback's reset, so no other reference was left
        // anywhere.
        EXPECT_TRUE(weak.expired());
    }
    // Many connections made and dropped at once, some mid-gathering, some
    // with a callback that throws.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // Four threads make and close five connections each. When t + i is odd they sleep 20 ms first,
    // so some close mid-gathering and others at once. Every gathering handler throws.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i) {
                auto pc = offerer();
                pc->onGatheringStateChange([](Gathering) { throw std::runtime_error("handler failed"); });
                pc->setLocalDescription();
                if ((t + i) % 2)
                    std::this_thread::sleep_for(20ms);
                pc->close();
            }
        });
    for (auto& t : threads)
        t.join();
    // All 20 closes together must finish well inside the time any network wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A connection still gathers after all that.
    auto pc = offerer();
    // The library must still gather normally after the throwing handlers and the concurrent
    // closes.
    EXPECT_FALSE(gatheredOffer(*pc).empty());
}

TEST_F(Lab, SendsItsOwnMessagesToTheLogHookUpToItsLevel)
{
    std::mutex mutex;
    std::vector<std::pair<rtc::LogLevel, std::string>> lines;
    // The hook throws on every call, to show a failing hook leaves gathering untouched. The lock
    // is taken because the hook runs on library threads.
    rtc::InitLogger(rtc::LogLevel::Info, [&](rtc::LogLevel level, std::string text) {
        std::lock_guard lock(mutex);
        lines.emplace_back(level, text);
        throw std::runtime_error("a failing hook changes nothing");
    });
    auto pc = offerer();
    ASSERT_FALSE(gatheredOffer(*pc).empty());
    {
        std::lock_guard lock(mutex);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const auto& l) {
                                   return l.first == rtc::LogLevel::Info &&
                                          l.second.find("ICE gathering complete") != std::string::npos;
                               }),
                  lines.end());
        // No recorded line may have a level numbered above Info in the enum's order.
        for (const auto& l : lines)
            EXPECT_LE(static_cast<int>(l.first), static_cast<int>(rtc::LogLevel::Info)) << l.second;
        // Cleared under the lock before the level changes, so only lines from the quiet connection
        // could show up below.
        lines.clear();
    }
    // With level None the hook must get nothing, which the final check on the empty vector
    // confirms.
    rtc::InitLogger(rtc::LogLevel::None);
    auto quiet = offerer();
    ASSERT_FALSE(gatheredOffer(*quiet).empty());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(lines.empty());
}

TEST(IceServer, ReadsStunAndTurnUrls)
{
    struct Case {
        const char* url;
        const char* host;
        int port;
        rtc::IceServer::Type type;
        rtc::IceServer::RelayType relay;
    };
    using T = rtc::IceServer::Type;
    using R = rtc::IceServer::RelayType;
    // Default ports are 3478 for stun and turn and 5349 for turns. A bracketed IPv6 host loses its
    // brackets. The relay type is checked only for TURN entries.
    const Case cases[] = {
        {"stun:stun.example.org", "stun.example.org", 3478, T::Stun, R::TurnUdp},
        {"stun:10.0.0.1:19302", "10.0.0.1", 19302, T::Stun, R::TurnUdp},
        {"turn:turn.example.org:3479?transport=udp", "turn.example.org", 3479, T::Turn, R::TurnUdp},
        {"turn:turn.example.org?transport=tcp", "turn.example.org", 3478, T::Turn, R::TurnTcp},
        {"turns:turn.example.org", "turn.example.org", 5349, T::Turn, R::TurnTls},
        {"stun:[2001:db8::1]:3478", "2001:db8::1", 3478, T::Stun, R::TurnUdp},
    };
    for (const auto& c : cases) {
        rtc::IceServer server(c.url);
        EXPECT_EQ(server.hostname, c.host) << c.url;
        EXPECT_EQ(server.port, c.port) << c.url;
        EXPECT_EQ(server.type, c.type) << c.url;
        if (c.type == T::Turn) {
            EXPECT_EQ(server.relayType, c.relay) << c.url;
        }
    }
    // Refused: empty, wrong scheme, no host, port 0, port above 65535, non-numeric port.
    for (const char* bad : {"", "http://x", "stun:", "stun:host:0", "stun:host:70000", "turn:host:x"})
        EXPECT_THROW(rtc::IceServer server(bad), std::invalid_argument) << bad;
}

}  // namespace
