// The flight controller's fan-out in tarvex: the bytes of a serial read
// parsed into frames, each frame written once and sent to the server, the
// telemetry proxy and the ground station (three loopback UDP sockets). The
// baseline, run beside it in the same loop, sends the same frames with three
// plain sendto() each. The ratio of the two times per frame must stay at or
// below 1.5, and the fan-out must allocate nothing per frame.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "allocation_counter.h"
#include "fan_out.h"
#include "tarvex/mavlink_parser.h"

namespace {

// Three receivers on loopback; nobody reads them, the kernel drops what
// overflows, the sends succeed all the same.
struct Receivers {
    int fds[3];
    sockaddr_in addresses[3];
    Receivers()
    {
        for (int i = 0; i < 3; ++i) {
            fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t length = sizeof a;
            ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &length);
            addresses[i] = a;
        }
    }
    ~Receivers()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

// A flight controller's telemetry (heartbeat, attitude and HUD frames) as one
// serial byte stream, and its frames one by one.
std::vector<uint8_t> telemetry(std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<uint8_t> stream;
    mavlink_status_t status{};
    for (int i = 0; i < 300; ++i) {
        mavlink_message_t msg{};
        switch (i % 3) {
        case 0: mavlink_encode_buffer(1, 1, &status, &msg, mavlink_heartbeat_t{0, 2, 3, 81, 4, 3}); break;
        case 1: {
            mavlink_attitude_t attitude{};
            attitude.time_boot_ms = static_cast<uint32_t>(i) * 20;
            attitude.roll = 0.1f * static_cast<float>(i % 7);
            attitude.yaw = -1.0f;
            mavlink_encode_buffer(1, 1, &status, &msg, attitude);
            break;
        }
        default: {
            mavlink_vfr_hud_t hud{};
            hud.airspeed = 12.5f;
            hud.alt = 120.0f + static_cast<float>(i);
            hud.heading = 270;
            mavlink_encode_buffer(1, 1, &status, &msg, hud);
            break;
        }
        }
        uint8_t frame[MAVLINK_MAX_PACKET_LEN];
        const uint16_t length = mavlink_msg_to_send_buffer(frame, &msg);
        frames.emplace_back(frame, frame + length);
        stream.insert(stream.end(), frame, frame + length);
    }
    return stream;
}

// Both roads in one loop, taking turns, so a busy machine slows both alike.
void BM_FanOutAgainstBaseline(benchmark::State& state)
{
    Receivers receivers;
    std::vector<std::vector<uint8_t>> frames;
    const std::vector<uint8_t> stream = telemetry(frames);

    std::vector<std::shared_ptr<Socket>> sockets;
    std::vector<std::weak_ptr<Socket>> targets;
    for (const auto& a : receivers.addresses) {
        auto socket = std::make_shared<ClientUdp>("127.0.0.1", ntohs(a.sin_port));
        socket->open(SOCK_DGRAM, 0);
        targets.push_back(socket);
        sockets.push_back(std::move(socket));
    }
    RxTxCounter counter(2);
    counter.setOnEmitTx([] {});
    FanOut fan_out(targets, counter);
    MavlinkParser parser(3);
    long fanned = 0;
    parser.setOnReadyCallback([&](mavlink_message_t* msg, mavlink_framing_t) {
        fan_out.send(*msg);
        ++fanned;
    });
    const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    using Clock = std::chrono::steady_clock;
    Clock::duration fan_out_time{}, baseline_time{};
    long allocations = 0;
    for (auto _ : state) {
        const long allocations_before = tarvex_bench::allocations();
        const auto t0 = Clock::now();
        // Serial-sized reads, as the MAVLink bridge hands them over.
        for (size_t at = 0; at < stream.size(); at += 560)
            parser.parse(stream.data() + at, static_cast<int>(std::min<size_t>(560, stream.size() - at)));
        const auto t1 = Clock::now();
        allocations += tarvex_bench::allocations() - allocations_before;
        for (const auto& frame : frames)
            for (const auto& to : receivers.addresses)
                ::sendto(plain, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const auto t2 = Clock::now();
        fan_out_time += t1 - t0;
        baseline_time += t2 - t1;
    }
    ::close(plain);

    const double count = static_cast<double>(frames.size()) * static_cast<double>(state.iterations());
    const double fan_out_ns = std::chrono::duration<double, std::nano>(fan_out_time).count() / count;
    const double baseline_ns = std::chrono::duration<double, std::nano>(baseline_time).count() / count;
    state.counters["fanout_ns_per_frame"] = fan_out_ns;
    state.counters["baseline_ns_per_frame"] = baseline_ns;
    state.counters["fanout_vs_baseline"] = fan_out_ns / baseline_ns;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / count;
    if (static_cast<double>(fanned) != count)
        state.SkipWithError("frames lost on the way");
    else if (allocations != 0)
        state.SkipWithError("the fan-out allocated memory");
    else if (fan_out_ns > 1.5 * baseline_ns)
        state.SkipWithError("the fan-out costs more than 1.5 times three plain sends");
}
// A fixed count of rounds (a few seconds): with a minimum time instead,
// Google Benchmark first probes with a single cold round, and the checks
// above would judge that probe instead of a measured run.
BENCHMARK(BM_FanOutAgainstBaseline)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
