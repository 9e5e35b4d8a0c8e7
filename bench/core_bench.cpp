// Costs of the per-call paths every program takes: one log line, one
// shared-memory access, one value encryption, base64 of a settings value.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tarvex/base64.h"
#include "tarvex/crypto.h"
#include "tarvex/logger.h"
#include "tarvex/std_logger.h"

namespace {

// Discards every line, so BM_LogLine measures Logger::log's formatting and dispatch without any
// output; DoNotOptimize keeps the formatted text from being dropped as unused.
class NullLogger final : public tarvex::LoggerI {
public:
    void log(tarvex::level, const char* text) override { benchmark::DoNotOptimize(text); }
    void flush() override {}
};

void BM_LogLine(benchmark::State& state)
{
    // The process-wide logger is swapped for the null sink before the loop and reset after it, so
    // no later code logs through this benchmark's sink.
    tarvex::Logger::_ilogger = std::make_unique<NullLogger>();
    for (auto _ : state)
        tarvex::Logger::log(tarvex::level::info, "thread '%s' value %d", "process_status", 42);
    tarvex::Logger::_ilogger.reset();
}
BENCHMARK(BM_LogLine);

void BM_Base64RoundTrip(benchmark::State& state)
{
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0xA5);
    // Four output characters per three input bytes, rounded up, plus one spare: 64 bytes give 22
    // groups, so 88 + 1 = 89 chars; 4096 bytes give 1366 groups, so 5465.
    std::vector<char> text(4 * ((data.size() + 2) / 3) + 1);
    std::vector<unsigned char> back(data.size() + 1);
    for (auto _ : state) {
        // The capacities are passed by pointer and set again on every pass, so each call starts
        // from the full buffer size whatever the previous call left in them.
        unsigned ts = static_cast<unsigned>(text.size());
        tarvex::base64_encode(data.data(), static_cast<unsigned>(data.size()), text.data(), &ts);
        unsigned bs = static_cast<unsigned>(back.size());
        tarvex::base64_decode(text.data(), ts - 1, back.data(), &bs);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(64)->Arg(4096);

// Dominated by the 10000-iteration key derivation, paid per value.
void BM_EncryptValue(benchmark::State& state)
{
    const std::string value = "{\"token\":\"0123456789abcdef\"}";
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::encrypt(value, "password"));
}
// Milliseconds, because a single encryption takes far longer than the microsecond-scale calls
// above.
BENCHMARK(BM_EncryptValue)->Unit(benchmark::kMillisecond);

}  // namespace
