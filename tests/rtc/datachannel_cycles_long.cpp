// sandbox: --net --tmpfs /tmp
// Viewers come and go while bursts cross on an unordered channel without
// retransmissions (the streamer's setting): 300 aiortc connections one after
// the other, each with 1,000 messages each way; the viewer closes as soon as a
// fifth of ours has arrived, so both bursts are still in flight. SCTP's own
// work on an association (abandoning chunks, notifications, timers) must never
// race our sends.
#include <gtest/gtest.h>

#include "datachannel_lab.h"

namespace {

using namespace std::chrono_literals;
using viewerlab::DataChannelLab;

TEST(DataChannelCycles, ThreeHundredViewersWithCrossingBurstsOnAnUnreliableChannel)
{
    constexpr int kCycles = 300;
    constexpr int kBurst = 1000;
    rtc::DataChannelInit init;
    init.reliability.unordered = true;
    init.reliability.maxRetransmits = 0;
    std::atomic<int> accepted{0};
    DataChannelLab lab({{"joystick", init}}, [&](const std::string&, const std::shared_ptr<rtc::DataChannel>& channel) {
        const auto message = viewerlab::pattern(100);
        for (int i = 0; i < kBurst; ++i)
            if (channel->send(message))
                ++accepted;
    });
    auto viewer = lab.startViewer({"cycles=" + std::to_string(kCycles), "burst=" + std::to_string(kBurst),
                                   "size=100", "close_after=" + std::to_string(kBurst / 5), "hold=5"});
    int closed = 0;
    while (closed < kCycles) {
        const auto line = viewer->readLine(60s);
        if (!line)
            break;
        if (*line == "CLOSED")
            ++closed;
    }
    EXPECT_EQ(closed, kCycles);
    EXPECT_EQ(viewer->wait(10s), 0);
    const auto events = lab.events();
    EXPECT_EQ(DataChannelLab::count(events, "joystick open"), static_cast<std::size_t>(kCycles));
    EXPECT_GT(DataChannelLab::count(events, "joystick binary 100 other"), static_cast<std::size_t>(kCycles));
    EXPECT_GT(accepted.load(), kCycles * kBurst / 2);
}

}  // namespace
