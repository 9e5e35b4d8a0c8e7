// sandbox: --net
// The pump with its real sources: the camera's RTP packets on loopback and
// Opus files. Audio keeps its own 20 ms pace (960 ticks of its 48 kHz clock
// per frame) for as long as the stream runs, whatever timestamps the camera
// sends and whether it sends at all; every camera packet still goes out.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "restreamer_packet.h"
#include "rtp_stream_source.h"
#include "stream.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Type = Stream::StreamSourceType;

struct Handed {
    Type type;
    std::uint64_t time;
    Clock::duration at;  // since the stream started
    std::vector<std::byte> sample;
};

std::uint16_t seqOf(const std::vector<std::byte>& p)
{
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[2]) << 8) | std::to_integer<unsigned>(p[3]));
}

struct Camera {
    const char* name;
    bool sends;
    std::uint32_t firstTimestamp;  // RTP timestamps start wherever the restreamer likes
};

TEST(StreamAudioClock, AudioKeepsItsOwnPaceWhateverTheCameraDoes)
{
    const std::filesystem::path dir = "/tmp/audio-clock";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 10; ++i)
        std::ofstream(dir / ("sample-" + std::to_string(i) + ".opus"), std::ios::binary) << "opus" << i;

    const Camera cameras[] = {
        {"silent camera", false, 0},
        {"timestamps from 400000000", true, 400000000u},
        {"timestamps about to wrap", true, 4294900000u},
        {"timestamps from 3000000000", true, 3000000000u},
    };
    constexpr int kPackets = 150;  // 1.5 s at 100 packets a second
    for (const auto& camera : cameras) {
        SCOPED_TRACE(camera.name);
        auto video = std::make_shared<RtpStreamSource>("127.0.0.1", 0);
        auto audio = std::make_shared<OPUSFileParser>(dir.string(), true, 50);
        auto stream = std::make_shared<Stream>(video, audio);
        std::mutex mutex;
        std::vector<Handed> handed;
        Clock::time_point started;
        stream->onSample([&](Type type, std::uint64_t time, rtc::binary sample) {
            std::lock_guard lock(mutex);
            handed.push_back({type, time, Clock::now() - started, std::move(sample)});
        });
        started = Clock::now();
        stream->start();

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(video->port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < kPackets; ++i) {
            // 30 frames a second at 90 kHz, a few packets per frame.
            const auto packet = restreamerPacket(camera.firstTimestamp + static_cast<std::uint32_t>(i / 3 * 3000),
                                                 static_cast<std::uint16_t>(i), 188);
            if (camera.sends)
                sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(100ms);  // the last packet on its way through the pump
        const auto window = Clock::now() - started;
        stream.reset();
        close(fd);

        std::lock_guard lock(mutex);
        std::vector<std::uint64_t> audioTimes;
        std::vector<std::uint16_t> videoSeqs;
        for (const auto& h : handed) {
            if (h.type == Type::Audio) {
                audioTimes.push_back(h.time);
                // Never ahead of its time: a frame goes out when it is due.
                EXPECT_GE(h.at + 2ms, std::chrono::microseconds(h.time)) << "audio frame " << audioTimes.size();
            } else if (!h.sample.empty()) {
                videoSeqs.push_back(seqOf(h.sample));
            }
        }
        const auto expected = static_cast<std::size_t>(window / 20ms);
        EXPECT_GE(audioTimes.size() + 15, expected) << "audio stopped";
        EXPECT_LE(audioTimes.size(), expected + 2);
        for (std::size_t i = 0; i < audioTimes.size(); ++i)
            ASSERT_EQ(audioTimes[i], i * 20000u) << "audio frame " << i;

        std::vector<std::uint16_t> sent;
        for (int i = 0; camera.sends && i < kPackets; ++i)
            sent.push_back(static_cast<std::uint16_t>(i));
        EXPECT_EQ(videoSeqs, sent);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
