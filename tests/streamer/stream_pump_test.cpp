// The stream's pump and the stream manager: samples in time order, stopping
// from inside the handler, a viewer's readiness, and a viewer becoming ready
// just as the pump decides to stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "log_capture.h"
#include "sdp_session.h"
#include "stream.h"
#include "stream_manager.h"
#include "stream_source.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Type = Stream::StreamSourceType;

// Samples at given times; past the list the time is far ahead. A source
// made to block waits in loadNextSample() like a camera that went quiet.
class ListSource final : public StreamSource {
public:
    // With blockAtEnd set, a load that moves past the last listed time waits until interrupt() is
    // called.
    ListSource(std::vector<std::uint64_t> times, std::string name, bool blockAtEnd = false)
        : m_times(std::move(times)), m_name(std::move(name)), m_block(blockAtEnd)
    {
    }
    void start() override
    {
        std::lock_guard lock(m_mutex);
        // Rewinding to index 0 and clearing the interrupt flag means a restarted stream replays
        // from the first sample, and a blocking source can block again.
        m_index = 0;
        m_interrupted = false;
        ++starts;
    }
    void stop() override { ++stops; }
    void loadNextSample() override
    {
        std::unique_lock lock(m_mutex);
        // The index moves before the check. With times {0} and blocking on, the first load goes to
        // index 1, which is at the list's end, so it blocks.
        ++m_index;
        if (m_block && m_index >= m_times.size()) {
            blocked = true;
            // The source's own mutex is released while waiting. Only interrupt() sets the flag
            // that ends the wait.
            m_wake.wait(lock, [&] { return m_interrupted; });
        }
    }
    std::uint64_t getSampleTime() override
    {
        std::lock_guard lock(m_mutex);
        // Past the list, the time is pinned far ahead of every listed time, so this source is
        // never the one due next.
        return m_index < m_times.size() ? m_times[m_index] : 3600000000ull;
    }
    std::uint64_t getSampleDuration() override { return 0; }
    std::vector<std::byte> getSample() override
    {
        std::lock_guard lock(m_mutex);
        // The payload is the source name plus the index, for example "v1" for the second video
        // sample. This lets tests tell which sample reached the handler.
        const std::string text = m_name + std::to_string(m_index);
        std::vector<std::byte> out(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
            out[i] = static_cast<std::byte>(text[i]);
        return out;
    }
    void interrupt() override
    {
        std::lock_guard lock(m_mutex);
        // The flag is set under the same mutex the waiter holds, so the notify cannot slip in
        // between the waiter's check and its sleep.
        m_interrupted = true;
        m_wake.notify_all();
    }

    // These are atomic because the pump thread updates them while the test thread reads them.
    std::atomic<int> starts{0}, stops{0};
    std::atomic<bool> blocked{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::uint64_t> m_times;
    std::string m_name;
    bool m_block;
    std::size_t m_index = 0;
    bool m_interrupted = false;
};

std::string text(const rtc::binary& b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Gathers handler output from the pump thread. waitFor() returns false if fewer than n entries
// arrive before the timeout, which defaults to 3 s.
struct Samples {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    void add(const std::string& s)
    {
        std::lock_guard lock(mutex);
        seen.push_back(s);
        changed.notify_all();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 3s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return seen.size() >= n; });
    }
};

// Samples are merged by time. At equal times video goes first (V0 before A0, V20000 before
// A20000), so audio precedes video only when its time is strictly smaller.
TEST(StreamPump, SendsSamplesInTimeOrderAudioOnlyWhenStrictlyEarlier)
{
    auto video = std::make_shared<ListSource>(std::vector<std::uint64_t>{0, 20000, 40000}, "v");
    auto audio = std::make_shared<ListSource>(std::vector<std::uint64_t>{0, 10000, 20000, 30000}, "a");
    Samples samples;
    auto stream = std::make_shared<Stream>(video, audio);
    stream->onSample([&](Type type, std::uint64_t time, rtc::binary sample) {
        samples.add(std::string(type == Type::Video ? "V" : "A") + std::to_string(time) + ":" + text(sample));
    });
    stream->start();
    // Seven is every entry the two lists hold: three video and four audio.
    ASSERT_TRUE(samples.waitFor(7));
    std::lock_guard lock(samples.mutex);
    EXPECT_EQ(std::vector<std::string>(samples.seen.begin(), samples.seen.begin() + 7),
              (std::vector<std::string>{"V0:v0", "A0:a0", "A10000:a1", "V20000:v1", "A20000:a2", "A30000:a3",
                                        "V40000:v2"}));
}

TEST(StreamPump, StopFromTheHandlerEndsThePumpAndStartRunsItAgain)
{
    auto video = std::make_shared<ListSource>(std::vector<std::uint64_t>{0, 1000, 2000, 3000}, "v");
    // With an empty audio list, audio is always far ahead, so only video samples are pumped.
    auto audio = std::make_shared<ListSource>(std::vector<std::uint64_t>{}, "a");
    Samples samples;
    auto stream = std::make_shared<Stream>(video, audio);
    // The handler calls stop() on the stream from inside the pump's own callback.
    Stream* raw = stream.get();
    // `raw` by value: the stream's last step may still run while the stream
    // is destroyed, after `raw` itself went out of scope.
    stream->onSample([&, raw](Type, std::uint64_t, rtc::binary sample) {
        samples.add(text(sample));
        if (text(sample) == "v1")
            raw->stop();
    });
    stream->start();
    ASSERT_TRUE(samples.waitFor(2));
    // The pause gives a pump that kept going time to send more. Exactly two samples and one stop()
    // per source show that it ended at v1.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(samples.seen.size(), 2u);
    EXPECT_EQ(video->stops.load(), 1);
    EXPECT_EQ(audio->stops.load(), 1);

    // Starting again calls each source's start(), which rewinds video, so the third sample seen is
    // v0 rather than v2.
    stream->start();
    EXPECT_EQ(video->starts.load(), 2);
    ASSERT_TRUE(samples.waitFor(3));
    std::lock_guard lock(samples.mutex);
    EXPECT_EQ(samples.seen[2], "v0");
}

TEST(StreamPump, DestructionEndsAPumpWaitingForTheCameraOrForADueTime)
{
    // One pass blocks inside the video source's load. The other leaves the next video time far
    // ahead, so the pump waits for a due time instead.
    for (const bool cameraQuiet : {true, false}) {
        SCOPED_TRACE(cameraQuiet ? "waiting for a packet" : "waiting for a due time");
        auto video = std::make_shared<ListSource>(std::vector<std::uint64_t>{0}, "v", cameraQuiet);
        auto audio = std::make_shared<ListSource>(std::vector<std::uint64_t>{}, "a");
        Samples samples;
        auto stream = std::make_shared<Stream>(video, audio);
        stream->onSample([&](Type, std::uint64_t, rtc::binary sample) { samples.add(text(sample)); });
        stream->start();
        ASSERT_TRUE(samples.waitFor(1));
        // The pause lets the pump reach its wait before destruction begins.
        std::this_thread::sleep_for(50ms);
        // Destroying on another thread lets the test give up after 2 s instead of hanging if the
        // pump's wait never ends.
        auto gone = std::async(std::launch::async, [&] { stream.reset(); });
        EXPECT_EQ(gone.wait_for(2s), std::future_status::ready);
    }
}

TEST(StreamPump, StartDoesNotWaitForAQuietCamera)
{
    auto video = std::make_shared<ListSource>(std::vector<std::uint64_t>{0}, "v", true);
    auto audio = std::make_shared<ListSource>(std::vector<std::uint64_t>{}, "a");
    auto stream = std::make_shared<Stream>(video, audio);
    stream->onSample([](Type, std::uint64_t, rtc::binary) {});
    stream->start();
    // Polls for up to about a second until the pump thread sits blocked inside the video source.
    for (int i = 0; i < 100 && !video->blocked; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(video->blocked);
    // Another start() while the pump is blocked in the camera's load has one second to return.
    auto started = std::async(std::launch::async, [&] { stream->start(); });
    EXPECT_EQ(started.wait_for(1s), std::future_status::ready);
}

// --- the stream manager -------------------------------------------------------

class Manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The connection line is what stream creation needs; the failed-creation test below leaves
        // it out.
        std::ofstream(path) << "v=0\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                               "a=rtpmap:96 H264/90000\r\n";
        ASSERT_TRUE(description.load());
    }
    void TearDown() override { std::filesystem::remove(path); }
    const std::string path = "/tmp/manager.sdp";
    // Members are initialized in declaration order, so path must stay declared before the session
    // that is built from it.
    SdpSession description{path};
};

TEST_F(Manager, AViewerIsReadyOnceBothTracksOpenedInEitherOrder)
{
    using S = Client::State;
    struct Case {
        S from;
        bool video;
        S to;
    };
    // Each row gives a state, which track opened, and the expected new state. The first track
    // leads to waiting for the other, and the other leads to Ready. The same track again changes
    // nothing, and Ready stays Ready.
    const Case cases[] = {
        {S::Waiting, true, S::WaitingForAudio},         {S::Waiting, false, S::WaitingForVideo},
        {S::WaitingForVideo, true, S::Ready},           {S::WaitingForAudio, false, S::Ready},
        {S::WaitingForVideo, false, S::WaitingForVideo}, {S::WaitingForAudio, true, S::WaitingForAudio},
        {S::Ready, true, S::Ready},                     {S::Ready, false, S::Ready},
    };
    StreamManager manager(description);
    for (const auto& c : cases) {
        // The client has no peer connection; only its state is used here.
        auto client = std::make_shared<Client>(nullptr);
        client->setState(c.from);
        manager.addToStream(client, c.video);
        EXPECT_EQ(client->getState(), c.to) << Client::stateText(c.from) << (c.video ? " video" : " audio");
    }
    // A value outside the listed states gives the text "Waiting".
    EXPECT_EQ(Client::stateText(7), std::string("Waiting"));
}

TEST_F(Manager, StartsOnceAndNotAgainWhileRunning)
{
    testsupport::LogCapture log;
    StreamManager manager(description);
    auto client = std::make_shared<Client>(nullptr);
    manager.addToStream(client, true);
    // With only video open, the viewer is not yet Ready, and no stream has been created.
    EXPECT_FALSE(manager.stream());
    // The audio track completes the viewer, which becomes Ready and starts the stream.
    manager.addToStream(client, false);
    ASSERT_TRUE(manager.isRunning());
    // A second viewer becoming Ready while the stream runs must not start it again. Exactly one
    // "Stream started" line is expected in the log.
    manager.addToStream(std::make_shared<Client>(nullptr), true);
    auto other = std::make_shared<Client>(nullptr);
    other->setState(Client::State::WaitingForAudio);
    manager.addToStream(other, false);
    int started = 0;
    for (const auto& line : log.texts())
        started += line.find("Stream started") != std::string::npos;
    EXPECT_EQ(started, 1);
}

TEST_F(Manager, AFailedCreationIsLoggedAndTriedAgain)
{
    testsupport::LogCapture log;
    // Without a connection line, creating the stream fails; the error is logged and no stream is
    // kept.
    std::ofstream(path) << "v=0\r\nt=0 0\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    SdpSession noConnection(path);
    noConnection.load();
    StreamManager manager(noConnection);
    manager.start();
    EXPECT_FALSE(manager.stream());
    EXPECT_TRUE(log.contains(tarvex::level::err, "Failed to create stream: "));
    EXPECT_TRUE(log.contains(tarvex::level::err, "Failed to create stream"));
    // The same session object is reloaded with a connection line. The next start() sees the new
    // description, and the stream runs.
    std::ofstream(path) << "v=0\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n";
    noConnection.load();
    manager.start();
    EXPECT_TRUE(manager.isRunning());
}

// The pump has collected no ready viewer and is about to stop; a viewer
// becomes ready in that moment. It must not be left without media.
TEST_F(Manager, AViewerReadyWhileThePumpStopsStillGetsMedia)
{
    testsupport::LogCapture log;
    // What the handler uses is made before the manager and so outlives it:
    // the pump runs until the manager has gone.
    auto client = std::make_shared<Client>(nullptr);
    client->setState(Client::State::WaitingForAudio);
    std::promise<void> collecting;
    std::atomic<int> collections{0};
    StreamManager manager(description);
    // The handler asks collectOrStop() on each sample. The first collection sleeps and then
    // reports no ready viewer; later ones report whether the second viewer is Ready.
    manager.addHandler([&](Type, std::uint64_t, rtc::binary) {
        manager.collectOrStop([&] {
            if (collections++ == 0) {
                // This tells the test the pump is inside the collection, so the viewer's readiness
                // lands in the sleeping window.
                collecting.set_value();
                std::this_thread::sleep_for(300ms);  // the viewer becomes ready meanwhile
                return false;
            }
            return client->getState() == Client::State::Ready;
        });
    });
    auto first = std::make_shared<Client>(nullptr);
    first->setState(Client::State::WaitingForAudio);
    manager.addToStream(first, false);  // starts the stream; the pump's first sample comes at once
    collecting.get_future().wait();
    // The second viewer becomes Ready while the first collection is still asleep and about to
    // report none.
    manager.addToStream(client, false);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(manager.isRunning());
    int started = 0;
    for (const auto& line : log.texts())
        started += line.find("Stream started") != std::string::npos;
    // Two starts and a stop show that the pump did stop after the empty collection, and that the
    // manager started it again for the new viewer.
    EXPECT_EQ(started, 2);
    EXPECT_TRUE(log.contains(tarvex::level::info, "Stream stopped"));
}

// A stream held beside its manager (the status lines hold it a moment) runs
// on when the manager goes; its pump must no longer call into the manager.
TEST_F(Manager, AStreamThatOutlivesItsManagerNoLongerCallsIntoIt)
{
    // Audio of its own, looped: the pump steps at 50 samples a second.
    const std::vector<std::string> files{"/sample-0.opus", "/sample-1.opus"};
    for (const auto& file : files)
        std::ofstream(file) << "opus";
    // The counter is shared and captured by value, so it stays alive for the handler even if the
    // stream runs on past the manager.
    auto samples = std::make_shared<std::atomic<int>>(0);
    auto manager = std::make_unique<StreamManager>(description);
    manager->addHandler([samples](Type, std::uint64_t, rtc::binary) { ++*samples; });
    auto client = std::make_shared<Client>(nullptr);
    client->setState(Client::State::WaitingForAudio);
    manager->addToStream(client, false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return samples->load() > 0; }, 5s));
    // Holding this reference keeps the stream alive after the manager is destroyed.
    const auto stream = manager->stream();
    manager.reset();
    // Any later increase would mean the pump still reaches the handler that the manager added.
    const int atDestruction = samples->load();
    // Ten of the pump's audio steps: none of them reaches the handler.
    EXPECT_FALSE(testsupport::waitUntil([&] { return samples->load() != atDestruction; }, 200ms));
    EXPECT_TRUE(stream->isRunning());
    for (const auto& file : files)
        std::filesystem::remove(file);
}

}  // namespace
