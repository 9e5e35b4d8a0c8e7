// The per-packet cost of a media track's send path (handler chain with
// sender-report counting and the NACK store, SRTP, a UDP send) against bare
// srtp_protect of the same 1200-byte packet; and the threads and resident
// memory of the layer with 1, 4 and 16 peer connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include "rtc/rtc.hpp"
#include "rtp_bench_support.h"

namespace {

using benchsupport::kPacket;
using benchsupport::outboundSession;
using benchsupport::statusField;
using benchsupport::videoPacket;

// The floor of the send path: protectNext copies the packet, stamps the next sequence number and
// protects it, with no handler chain and no socket.
void BM_SrtpProtectOnly(benchmark::State& state)
{
    srtp_t session = outboundSession();
    auto packet = videoPacket(1);
    std::vector<unsigned char> buffer(kPacket + SRTP_MAX_TRAILER_LEN);
    std::uint16_t seq = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(benchsupport::protectNext(session, packet, buffer, seq));
    srtp_dealloc(session);
    // The bytes counted are the 1,200 plaintext bytes per packet; the trailer is not included.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SrtpProtectOnly);

// What Track::send does for a video sample once the track is open.
void BM_TrackSendPath(benchmark::State& state)
{
    srtp_t session = outboundSession();
    // Its SSRC 42, payload type 96 and 90 kHz clock match the header fields that videoPacket
    // writes.
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(42, "video-stream", 96, 90000);
    auto chain = std::make_shared<rtc::MediaHandler>();
    chain->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard: nobody listens, the kernel drops it
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t seq = 0;
    const auto sample = videoPacket(0);
    // These locks are never contended here, but taking them puts the cost of two lock and unlock
    // pairs per packet into the figure.
    std::mutex chainMutex, srtpMutex;
    for (auto _ : state) {
        // Each pass copies the sample into a fresh message, so the copy and its allocation are
        // measured too. The sequence number wraps from 65535 to 0.
        rtc::message_vector messages{sample};
        reinterpret_cast<rtc::RtpHeader*>(messages[0].data())->setSeqNumber(seq++);
        {
            std::lock_guard lock(chainMutex);
            chain->outgoingChain(messages, nullptr);
        }
        // The chain may leave more than one message. Each is grown to make room for the trailer,
        // and `length` goes into srtp_protect as the plain size and comes back as the protected
        // size.
        for (auto& m : messages) {
            const auto plain = m.size();
            m.resize(plain + SRTP_MAX_TRAILER_LEN);
            int length = static_cast<int>(plain);
            {
                std::lock_guard lock(srtpMutex);
                srtp_protect(session, reinterpret_cast<unsigned char*>(m.data()), &length);
            }
            // MSG_DONTWAIT makes a full socket buffer return at once instead of blocking the loop;
            // the send's result is not checked.
            sendto(fd, m.data(), static_cast<std::size_t>(length), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
    }
    close(fd);
    srtp_dealloc(session);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_TrackSendPath);

// Peer connections as the streamer makes them (two tracks, three channels),
// each with its offer gathered. Counters: threads and resident kB in total
// and per connection beyond the first.
void BM_PeerConnectionFootprint(benchmark::State& state)
{
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Timing is paused while a warm-up connection is made and destroyed, so the library's
        // one-time start-up falls before the RSS reading and is not charged to the first count.
        state.PauseTiming();
        {
            auto warm = std::make_shared<rtc::PeerConnection>();
            warm->createDataChannel("warm-up");
            warm->setLocalDescription();
        }
        const long rssBefore = statusField("VmRSS:");
        std::vector<std::shared_ptr<rtc::PeerConnection>> peers;
        std::vector<std::future<void>> gathered;
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            auto pc = std::make_shared<rtc::PeerConnection>();
            rtc::Description::Video video("video-stream");
            video.addVideoCodec(96, "H264");
            video.addSSRC(42, "video-stream", "stream0", "video-stream");
            pc->addTrack(video);
            rtc::Description::Audio audio("audio-stream");
            audio.addOpusCodec(111);
            audio.addSSRC(2, "audio-stream", "stream0", "audio-stream");
            pc->addTrack(audio);
            for (const char* label : {"joystick", "telemetry", "bitrate"})
                pc->createDataChannel(label);
            // The promise is held by a shared pointer, so the callback's copy keeps it alive after
            // this loop iteration ends.
            auto done = std::make_shared<std::promise<void>>();
            gathered.push_back(done->get_future());
            pc->onGatheringStateChange([done](rtc::PeerConnection::GatheringState s) {
                if (s == rtc::PeerConnection::GatheringState::Complete)
                    done->set_value();
            });
            pc->setLocalDescription();
            peers.push_back(pc);
        }
        // The futures are waited on one after another, each for at most 10 s; a timeout is not
        // reported.
        for (auto& g : gathered)
            g.wait_for(std::chrono::seconds(10));
        state.PauseTiming();
        const long rssAfter = statusField("VmRSS:");
        state.counters["threads"] = static_cast<double>(statusField("Threads:"));
        // The growth is divided by the number of connections: 16 connections that add 32,000 kB
        // give 2,000 kB each.
        state.counters["rss_kB_per_connection"] = static_cast<double>(rssAfter - rssBefore) / count;
        // The connections are destroyed while timing is paused, so their teardown is not counted.
        peers.clear();
        state.ResumeTiming();
    }
}
// One build per count; each count is a separate run with its own figures.
BENCHMARK(BM_PeerConnectionFootprint)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
