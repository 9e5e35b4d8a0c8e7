// sandbox: --net --tmpfs /tmp
// Data channels against aiortc in a network namespace of its own: the
// buffered amount and its low event as SCTP takes the messages, messages
// larger than an SCTP packet kept whole up to the advertised size, and the
// DTLS certificate checked against the answer's fingerprint.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "datachannel_lab.h"

namespace {

using namespace std::chrono_literals;
using viewerlab::DataChannelLab;

// 3.2 MB on a reliable channel: more than SCTP's send buffer takes at once,
// so most waits in the buffered amount and drains as the viewer acknowledges.
TEST(DataChannelBuffer, AmountGrowsWithSendsAndFallsWithOneLowEvent)
{
    constexpr std::size_t kThreshold = 256 * 1024;
    constexpr int kMessages = 200;
    constexpr std::size_t kSize = 16 * 1024;
    std::atomic<std::size_t> afterSends{0};
    std::shared_ptr<rtc::DataChannel> bulk;
    DataChannelLab* labPointer = nullptr;
    DataChannelLab lab({{"bulk", {}}}, [&](const std::string&, const std::shared_ptr<rtc::DataChannel>& channel) {
        bulk = channel;
        channel->setBufferedAmountLowThreshold(kThreshold);
        std::weak_ptr<rtc::DataChannel> weak = channel;
        channel->onBufferedAmountLow([&, weak] {
            if (auto c = weak.lock())
                labPointer->record(c->bufferedAmount() <= kThreshold ? "low" : "low while sending");
        });
        EXPECT_EQ(channel->bufferedAmount(), 0u);
        const auto message = viewerlab::pattern(kSize);
        for (int i = 0; i < kMessages; ++i)
            EXPECT_TRUE(channel->send(message));
        afterSends = channel->bufferedAmount();
        channel->send(std::string("cmd:report"));
    });
    labPointer = &lab;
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

}  // namespace
