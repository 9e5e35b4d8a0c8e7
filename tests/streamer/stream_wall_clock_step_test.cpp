// sandbox: --net
// The wall clock of an aircraft steps: NTP or the GPS time sets it once the
// uplink or a fix comes, often by hours. The pump paces its samples on a
// clock those steps leave alone: a step forward must not release every
// sample at once, a step back must not hold the stream until the wall clock
// catches up. This test binary replaces the C library's wall clock by one it
// can step (the monotonic clock passes through unchanged).
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_parser.h"
#include "rtp_stream_source.h"
#include "stream.h"

namespace {
std::atomic<std::int64_t> g_wallStepUs{0};

void stepped(timespec* t)
{
    const std::int64_t ns = static_cast<std::int64_t>(t->tv_sec) * 1000000000 + t->tv_nsec + g_wallStepUs.load() * 1000;
    t->tv_sec = static_cast<time_t>(ns / 1000000000);
    t->tv_nsec = static_cast<long>(ns % 1000000000);
}
}  // namespace

// Every caller in the process, the standard library included, reads the
// wall clock through these two.
extern "C" int clock_gettime(clockid_t clock, timespec* t)
{
    const int result = static_cast<int>(syscall(SYS_clock_gettime, clock, t));
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        stepped(t);
    return result;
}

extern "C" int gettimeofday(timeval* tv, void* /*zone*/)
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(t.tv_nsec / 1000);
    return 0;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Type = Stream::StreamSourceType;

struct Step {
    const char* name;
    Clock::duration after;        // since the stream started
    std::chrono::microseconds by;  // added to the wall clock
};

TEST(StreamWallClockStep, AudioKeepsItsPaceAcrossWallClockSteps)
{
    const std::filesystem::path dir = "/tmp/wall-step";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 10; ++i)
        std::ofstream(dir / ("sample-" + std::to_string(i) + ".opus"), std::ios::binary) << "opus" << i;

    const Step steps[] = {
        {"an hour forward", 300ms, 3600s},
        {"an hour back, past the stream's start", 300ms, -3600s},
        {"half a second back, within the stream's run", 700ms, -500ms},
    };
    constexpr auto kWindow = 1300ms;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        g_wallStepUs = 0;
        // The camera stays silent: audio alone shows the pump's pace.
        auto video = std::make_shared<RtpStreamSource>("127.0.0.1", 0);
        auto audio = std::make_shared<OPUSFileParser>(dir.string(), true, 50);
        auto stream = std::make_shared<Stream>(video, audio);
        std::mutex mutex;
        std::vector<Clock::duration> handedAt;
        std::vector<std::uint64_t> times;
        Clock::time_point started;
        stream->onSample([&](Type type, std::uint64_t time, rtc::binary) {
            std::lock_guard lock(mutex);
            if (type != Type::Audio || handedAt.size() > 10000)
                return;  // a burst would be seen long before this many
            handedAt.push_back(Clock::now() - started);
            times.push_back(time);
        });
        started = Clock::now();
        stream->start();
        std::this_thread::sleep_for(step.after);
        g_wallStepUs = step.by.count();
        std::this_thread::sleep_for(kWindow - step.after);
        const auto window = Clock::now() - started;
        stream.reset();
        g_wallStepUs = 0;

        std::lock_guard lock(mutex);
        const auto expected = static_cast<std::size_t>(window / 20ms);
        EXPECT_LE(handedAt.size(), expected + 2) << "a burst of samples";
        EXPECT_GE(handedAt.size() + 15, expected) << "audio stalled";
        Clock::duration longestGap{};
        for (std::size_t i = 1; i < handedAt.size(); ++i)
            longestGap = std::max(longestGap, handedAt[i] - handedAt[i - 1]);
        EXPECT_LT(longestGap, 250ms) << "the stream stood still";
        for (std::size_t i = 0; i < times.size(); ++i)
            ASSERT_EQ(times[i], i * 20000u) << "audio frame " << i;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
