// read_frame at 1920x1080 YUYV through the V4L2 double (frames ready at once,
// never filled), beside a memcpy of one such frame: handing out a mapped
// buffer must cost far less than copying it, and allocate nothing.
#include <linux/videodev2.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "tarvex/v4l2_device.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 2;

// Runs this program again with the double preloaded, before anything else
// (the library reads its settings at load). glibc hands constructors the
// program's arguments.
[[gnu::constructor]] void preloadDouble(int, char** argv, char**)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libv4l2-double"))
        return;
    setenv("LD_PRELOAD", TARVEX_V4L2_DOUBLE, 1);
    execv("/proc/self/exe", argv);
}

std::string writeScenario()
{
    char path[] = "/tmp/v4l2-bench-XXXXXX";
    const int fd = mkstemp(path);
    const std::string scenario =
        R"({"nodes":[{"path":"/dev/video0","card":"Bench","bus":"usb-bench","pacing":"none","fill":"none",)"
        R"("formats":[{"fourcc":"YUYV","sizes":[{"width":1920,"height":1080,"intervals":[[1,30]]}]}]}]})";
    if (fd < 0 || write(fd, scenario.data(), scenario.size()) != static_cast<ssize_t>(scenario.size()))
        std::abort();
    close(fd);
    return path;
}

void BM_ReadFrame(benchmark::State& state)
{
    const std::string scenario = writeScenario();
    setenv("TARVEX_V4L2_SCENARIO", scenario.c_str(), 1);
    setenv("TARVEX_V4L2_LOG", "-", 1);
    {
        V4L2Device device(std::string("/dev/video0"));
        if (device.init_capture(kWidth, kHeight, V4L2_PIX_FMT_YUYV, 30) != 0) {
            state.SkipWithError("init_capture failed");
        } else {
            void* data = nullptr;
            std::uint32_t size = 0;
            const long before = tarvex_bench::allocations();
            for (auto _ : state) {
                if (device.read_frame(&data, &size) != 0) {
                    state.SkipWithError("read_frame failed");
                    break;
                }
                benchmark::DoNotOptimize(data);
            }
            state.counters["allocations_per_frame"] = benchmark::Counter(
                static_cast<double>(tarvex_bench::allocations() - before), benchmark::Counter::kAvgIterations);
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
        }
    }
    unlink(scenario.c_str());
}
BENCHMARK(BM_ReadFrame);

// The baseline: one frame copied.
void BM_CopyFrame(benchmark::State& state)
{
    std::vector<char> from(kFrameBytes, 1), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_CopyFrame);

}  // namespace

