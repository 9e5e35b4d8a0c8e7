// sandbox: --net --tmpfs /tmp
// Data channels against aiortc in a network namespace of its own: the
// buffered amount and its low event as SCTP takes the messages.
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

}  // namespace
