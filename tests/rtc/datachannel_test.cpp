// sandbox: --net --tmpfs /tmp
// Data channels against aiortc in a network namespace of its own: the
// buffered amount and its low event as SCTP takes the messages, messages
// larger than an SCTP packet kept whole up to the advertised size, the
// DTLS certificate checked against the answer's fingerprint, and SCTP's
// clock on a quiet association.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "datachannel_lab.h"
#include "rtc/testing.hpp"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using viewerlab::DataChannelLab;

// 3.2 MB on a reliable channel: more than SCTP's send buffer takes at once,
// so most waits in the buffered amount and drains as the viewer acknowledges.
TEST(DataChannelBuffer, AmountGrowsWithSendsAndFallsWithOneLowEvent)
{
    static constexpr std::size_t kThreshold = 256 * 1024;
    constexpr int kMessages = 200;
    constexpr std::size_t kSize = 16 * 1024;
    std::atomic<std::size_t> afterSends{0};
    std::shared_ptr<rtc::DataChannel> bulk;
    DataChannelLab lab({{"bulk", {}}}, [&](const std::string&, const std::shared_ptr<rtc::DataChannel>& channel) {
        bulk = channel;
        channel->setBufferedAmountLowThreshold(kThreshold);
        std::weak_ptr<rtc::DataChannel> weak = channel;
        // The lab's journal, not the lab: a low event may still come while
        // the test ends (the open handler runs only while the lab is there).
        channel->onBufferedAmountLow([journal = lab.journal(), weak] {
            if (auto c = weak.lock())
                journal->record(c->bufferedAmount() <= kThreshold ? "low" : "low while sending");
        });
        EXPECT_EQ(channel->bufferedAmount(), 0u);
        const auto message = viewerlab::pattern(kSize);
        for (int i = 0; i < kMessages; ++i)
            EXPECT_TRUE(channel->send(message));
        afterSends = channel->bufferedAmount();
        channel->send(std::string("cmd:report"));
    });
    auto viewer = lab.startViewer({});
    ASSERT_TRUE(lab.waitFor("bulk text report " + std::to_string(kMessages) + " " + std::to_string(kMessages * kSize),
                            60s))
        << ::testing::PrintToString(lab.events());
    // The last event comes once the amount fell for good. Earlier ones may
    // come while the sends go on (the amount dipped and rose again), but an
    // event per handed-on message would make hundreds.
    ASSERT_TRUE(lab.waitFor("low", 5s)) << ::testing::PrintToString(lab.events());
    EXPECT_GT(afterSends.load(), kThreshold);
    const auto events = lab.events();
    EXPECT_LT(DataChannelLab::count(events, "low") + DataChannelLab::count(events, "low while sending"), 10u);
    EXPECT_EQ(bulk->bufferedAmount(), 0u);
    bulk->send(std::string("cmd:close"));
    EXPECT_TRUE(viewer->waitFor("CLOSED", 10s));
}

// usrsctp hands a large message over in pieces: they make one message up to
// the 262144 bytes our offer advertises; a larger one is dropped whole and
// the next message on the stream arrives intact. Our own sends stop at the
// size the viewer advertises (aiortc: 65536).
TEST(DataChannelMessages, LargeMessagesArriveWholeUpToTheAdvertisedSize)
{
    std::atomic<int> refused{0};
    std::shared_ptr<rtc::DataChannel> big;
    DataChannelLab lab({{"big", {}}}, [&](const std::string&, const std::shared_ptr<rtc::DataChannel>& channel) {
        big = channel;
        EXPECT_TRUE(channel->send(viewerlab::pattern(65536)));
        if (!channel->send(viewerlab::pattern(65537)))
            ++refused;
        EXPECT_TRUE(channel->send(std::string("cmd:report")));
    });
    auto viewer = lab.startViewer({"log=1", "send=200000,262144,262145,300000,1000"});
    ASSERT_TRUE(lab.waitFor("big binary 1000 pattern", 30s)) << ::testing::PrintToString(lab.events());
    std::vector<std::string> binaries;
    for (const auto& e : lab.events())
        if (e.rfind("big binary", 0) == 0)
            binaries.push_back(e);
    EXPECT_EQ(binaries, (std::vector<std::string>{"big binary 200000 pattern", "big binary 262144 pattern",
                                                  "big binary 1000 pattern"}));
    EXPECT_EQ(refused.load(), 1);
    EXPECT_TRUE(lab.waitFor("big text report 1 65536", 10s)) << ::testing::PrintToString(lab.events());
    EXPECT_TRUE(viewer->waitFor("MESSAGE big binary 65536 pattern", 5s));
    big->send(std::string("cmd:close"));
    EXPECT_TRUE(viewer->waitFor("CLOSED", 10s));
}

// A viewer whose DTLS certificate is not the one its answer names is refused:
// the connection fails and no channel opens.
TEST(DataChannelSecurity, RefusesAViewerWhoseCertificateDoesNotMatchTheAnswer)
{
    DataChannelLab lab(DataChannelLab::Channels{{"control", {}}});
    auto viewer = lab.startViewer({"fingerprint=edit", "hold=5"});
    ASSERT_TRUE(lab.waitFor("state failed", 20s)) << ::testing::PrintToString(lab.events());
    const auto events = lab.events();
    EXPECT_EQ(DataChannelLab::count(events, "state connected"), 0u);
    EXPECT_EQ(DataChannelLab::count(events, "control open"), 0u);
    EXPECT_EQ(lab.current()->state(), rtc::PeerConnection::State::Failed);
}

// How often the layer's network thread has gone to sleep of its own accord
// (each time a wake-up later), or -1 when there is no such thread.
long networkThreadSleeps()
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::ifstream(task.path() / "comm") >> name;
        if (name != "rtc-loop")
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

// A viewer without telemetry leaves its association quiet: SCTP's clock must
// not wake the network thread a hundred times a second for it. A message lost
// after the quiet time is still sent again when its retransmission timer
// runs out (a second, RTO.Min), and not much later.
TEST(SctpClock, AQuietAssociationTicksSlowlyAndStillResendsALostMessage)
{
    std::promise<std::shared_ptr<rtc::DataChannel>> opened;
    DataChannelLab lab({{"control", {}}}, [&](const std::string&, const std::shared_ptr<rtc::DataChannel>& channel) {
        opened.set_value(channel);
    });
    auto viewer = lab.startViewer({"log=1"});
    auto future = opened.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << ::testing::PrintToString(lab.events());
    const auto control = future.get();

    // ICE's checks (libnice ticks every 20 ms for a few seconds after the
    // connection) and SCTP's handshake over.
    std::this_thread::sleep_for(7s);
    const long sleeps0 = networkThreadSleeps();
    ASSERT_GE(sleeps0, 0) << "no network thread named rtc-loop";
    std::this_thread::sleep_for(3s);
    const double wakesPerSecond = static_cast<double>(networkThreadSleeps() - sleeps0) / 3.0;
    // 10 ticks a second, and the viewer's connectivity checks.
    EXPECT_LT(wakesPerSecond, 30.0);

    // Drop the first packet that carries a DATA chunk (type 0, after the
    // 12-byte common header); acknowledgements pass.
    std::atomic<int> dropped{0};
    rtc::testing::setOutgoingSctpDropHook([&](const rtc::binary& packet) {
        if (packet.size() > 12 && packet[12] == std::byte{0} && dropped == 0) {
            ++dropped;
            return true;
        }
        return false;
    });
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(control->send(std::string("lost once")));
    const auto line = viewer->waitFor("MESSAGE control text 9", 10s);
    const auto took = std::chrono::steady_clock::now() - sent;
    rtc::testing::setOutgoingSctpDropHook(nullptr);
    ASSERT_TRUE(line) << "the lost message was never sent again";
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_GE(took, 900ms);  // it came by the retransmission
    EXPECT_LT(took, 2500ms);
    control->send(std::string("cmd:close"));
    EXPECT_TRUE(viewer->waitFor("CLOSED", 10s));
}

// A channel cut off from its viewer: from its opening on every outgoing SCTP
// packet is dropped, so nothing is acknowledged, and more is sent than
// SCTP's buffer of a megabyte takes. The test gets the channel once it sent.
class CutChannelLab {
public:
    static constexpr int kMessages = 200;
    static constexpr std::size_t kSize = 16 * 1024;

    explicit CutChannelLab(rtc::DataChannelInit init = {})
        : m_lab({{"cut", init}}, [this](const std::string&, const std::shared_ptr<rtc::DataChannel>& channel) {
              rtc::testing::setOutgoingSctpDropHook([](const rtc::binary&) { return true; });
              const auto message = viewerlab::pattern(kSize);
              for (int i = 0; i < kMessages; ++i)
                  EXPECT_TRUE(channel->send(message));
              m_sent.set_value(channel);
          })
    {
        m_viewer = m_lab.startViewer({});
    }

    ~CutChannelLab() { rtc::testing::setOutgoingSctpDropHook(nullptr); }

    std::shared_ptr<rtc::DataChannel> channel()
    {
        auto future = m_sent.get_future();
        if (future.wait_for(60s) != std::future_status::ready)
            return nullptr;
        return future.get();
    }

    // The buffered amount once SCTP took what its buffer holds and refuses
    // the rest; 0 when it does not settle.
    static std::size_t settledAmount(const rtc::DataChannel& channel)
    {
        std::size_t last = 0;
        const bool settled = testsupport::waitUntil(
            [&] {
                const std::size_t now = channel.bufferedAmount();
                const bool same = now == last && now < kMessages * kSize;
                last = now;
                return same;
            },
            10s, 100ms);
        return settled ? last : 0;
    }

    DataChannelLab& lab() { return m_lab; }

private:
    std::promise<std::shared_ptr<rtc::DataChannel>> m_sent;
    DataChannelLab m_lab;
    std::unique_ptr<testsupport::PeerProcess> m_viewer;
};

// A connection closed with messages still waiting for room in SCTP's buffer
// sends none of them: the buffered amount falls to nothing with the close,
// or a sender pacing itself on it would wait for ever.
TEST(DataChannelBuffer, AClosedConnectionLeavesNothingBuffered)
{
    CutChannelLab cut;
    const auto channel = cut.channel();
    ASSERT_TRUE(channel) << ::testing::PrintToString(cut.lab().events());
    // Most was still queued.
    ASSERT_GT(CutChannelLab::settledAmount(*channel), CutChannelLab::kMessages * CutChannelLab::kSize / 2);

    cut.lab().current()->close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return channel->isClosed(); }, 10s));
    EXPECT_EQ(channel->bufferedAmount(), 0u);
}

// On a channel without retransmissions (the streamer's telemetry), SCTP
// gives up what it sent and could not get through, which makes room in its
// buffer without a word from the viewer: the messages waiting for that room
// go on into it, and the buffered amount falls while the viewer is cut off.
TEST(DataChannelBuffer, AChannelWithoutRetransmissionsTakesMoreAsSctpGivesUpOnLostMessages)
{
    rtc::DataChannelInit init;
    init.reliability.unordered = true;
    init.reliability.maxRetransmits = 0;
    CutChannelLab cut(init);
    const auto channel = cut.channel();
    ASSERT_TRUE(channel) << ::testing::PrintToString(cut.lab().events());
    const std::size_t refused = CutChannelLab::settledAmount(*channel);
    ASSERT_GT(refused, 0u);
    // SCTP gives up a lost message after its retransmission time-out, a
    // second at first; only a send that waits for ever is later than this.
    EXPECT_TRUE(testsupport::waitUntil([&] { return channel->bufferedAmount() < refused; }, 30s))
        << "still " << channel->bufferedAmount() << " bytes";
}

}  // namespace
