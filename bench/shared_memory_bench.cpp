// One accessor call maps, locks, copies and unmaps: the panel reads every
// 100 ms and the status threads write every 250 ms. Run inside tarvex-sandbox
// (it creates segments under /dev/shm).
#include <benchmark/benchmark.h>

#include "tarvex/shared_records.h"

namespace {

void BM_ReadExternalModule(benchmark::State& state)
{
    tarvex::ExternalModuleData d{};
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvex::SharedExternalModule::read(d));
}
BENCHMARK(BM_ReadExternalModule);

void BM_UpdateStatusText(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        tarvex::SharedExternalModule::updateStatusStr(++i % 2 ? "Connected" : "Streams...");
}
BENCHMARK(BM_UpdateStatusText);

}  // namespace
