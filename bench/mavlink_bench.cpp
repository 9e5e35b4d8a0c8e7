// The MAVLink relay path: MavlinkParser::parse plus re-serialising every
// frame, over a mixed stream recorded by node-mavlink (MAVLink 1 and 2, common
// and dialect messages, signed frames, noise between frames), and, in the same
// run, node-mavlink's own splitter and parser on the same bytes. The node
// benchmark reports our rate divided by node's ("ours_vs_node") and fails
// below 10. Allocations during our parse are counted and must be zero.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "tarvex/command_runner.h"
#include "tarvex/mavlink_parser.h"

namespace {

namespace fs = std::filesystem;

// The node peer script is found from this source file's own location, so the build directory does
// not matter; the recorded stream goes to the temporary directory.
const fs::path kPeer = fs::path(__FILE__).parent_path() / ".." / "tests" / "peers" / "mavlink_peer.js";
const std::string kStream = (fs::temp_directory_path() / "tarvex-mavlink-bench.bin").string();

std::string run(const std::string& cmd)
{
    // The command's output arrives in pieces and is joined, so the caller gets the node peer's
    // whole reply as one string.
    std::string out;
    for (const auto& piece : execute_command_ret(cmd.c_str()).output)
        out += piece;
    return out;
}

// The recorded stream: made once per run by node-mavlink.
const std::vector<uint8_t>& stream()
{
    // A function-local static: node is run once, on the first benchmark that asks. If node or its
    // modules are missing, the file is absent or empty, the vector is empty, and both benchmarks
    // skip.
    static const std::vector<uint8_t> bytes = [] {
        run("node " + kPeer.string() + " make " + kStream + " " + kStream + ".txt 5000");
        std::ifstream in(kStream, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

struct Rate {
    double frames_per_second = 0;
    double bytes_per_second = 0;
};
// Written by BM_MavlinkParseRelay and read by BM_NodeMavlinkParse. The comparison depends on the
// relay running first; if it was skipped, the rate stays 0 and the node benchmark skips too.
Rate g_ours;

void BM_MavlinkParseRelay(benchmark::State& state)
{
    const auto& data = stream();
    if (data.empty()) {
        state.SkipWithError("no recorded stream (node and tests/peers/node_modules needed)");
        return;
    }
    MavlinkParser parser(0);
    // One serialisation buffer is reused for every frame, so relaying a frame needs no allocation
    // of its own.
    uint8_t out[MAVLINK_MAX_PACKET_LEN];
    long frames = 0;
    size_t written = 0;
    parser.setOnReadyCallback([&](mavlink_message_t* msg, mavlink_framing_t) {
        written += mavlink_msg_to_send_buffer(out, msg);
        ++frames;
    });
    // The allocation count and the clock are read once, outside the loop, so `frames`,
    // `allocations` and `seconds` are totals over every iteration.
    const long allocations_before = tarvex_bench::allocations();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Serial-sized reads, as the flight-link client gets them.
        for (size_t pos = 0; pos < data.size(); pos += 560)
            parser.parse(data.data() + pos, static_cast<int>(std::min<size_t>(560, data.size() - pos)));
        benchmark::DoNotOptimize(written);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long allocations = tarvex_bench::allocations() - allocations_before;
    // The byte rate is the stream's size times the iterations over the elapsed seconds; this rate
    // is what the node benchmark compares against.
    g_ours = {frames / seconds, static_cast<double>(data.size()) * static_cast<double>(state.iterations()) / seconds};
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // Guarded against zero frames, which would otherwise divide by zero.
    state.counters["allocs_per_frame"] = frames ? static_cast<double>(allocations) / static_cast<double>(frames) : 0;
    state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
    // Any allocation at all fails the run, not only a high rate per frame.
    if (allocations != 0)
        state.SkipWithError("parse allocated memory");
}
BENCHMARK(BM_MavlinkParseRelay)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_NodeMavlinkParse(benchmark::State& state)
{
    const auto& data = stream();
    if (data.empty() || g_ours.frames_per_second == 0) {
        state.SkipWithError("no recorded stream or no rate of ours to compare");
        return;
    }
    double frames = 0, bytes = 0, seconds = 0;
    for (auto _ : state) {
        // Each iteration starts node once. The reply must match the JSON format in sscanf exactly,
        // without spaces, or the benchmark fails with node's output in the message.
        const std::string out = run("node " + kPeer.string() + " bench " + kStream + " 20");
        double f = 0, b = 0, s = 0;
        if (std::sscanf(out.c_str(), "{\"frames\":%lf,\"bytes\":%lf,\"seconds\":%lf}", &f, &b, &s) != 3 || s <= 0) {
            state.SkipWithError(("node-mavlink bench failed: " + out).c_str());
            return;
        }
        // The time node measured itself becomes the iteration's time, so node's start-up is not
        // counted; this needs UseManualTime below.
        state.SetIterationTime(s);
        frames += f;
        bytes += b;
        seconds += s;
    }
    const double node_fps = frames / seconds;
    state.counters["frames_per_s"] = node_fps;
    state.counters["bytes_per_s"] = bytes / seconds;
    state.counters["ours_frames_per_s"] = g_ours.frames_per_second;
    state.counters["ours_vs_node"] = g_ours.frames_per_second / node_fps;
    // If node parses 50,000 frames a second, ours must reach 500,000 or the run fails.
    if (g_ours.frames_per_second < 10 * node_fps)
        state.SkipWithError("our parse + relay is less than 10 times node-mavlink's rate");
}
// Two node runs, their frames, bytes and seconds summed before the rates are taken.
BENCHMARK(BM_NodeMavlinkParse)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
