// One pass of tarvex-connect's status panel (record read, SIM decisions,
// widgets, frame) against its floor: the bare shared-record read every pass
// starts with. Run inside tarvex-sandbox (it creates segments under
// /dev/shm); where no I2C bus answers, the frame goes nowhere and only the
// pass's own work is measured.
#include <benchmark/benchmark.h>

#include "panel_thread.h"
#include "tarvex/globals.h"
#include "tarvex/shared_records.h"
#include "uplink_state.h"

namespace {

void BM_SharedRecordRead(benchmark::State& state)
{
    tarvex::ExternalModuleData record{};
    tarvex::SharedExternalModule::write(record);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarvex::SharedExternalModule::read(record));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SharedRecordRead);

void BM_PanelPass(benchmark::State& state)
{
    // The panel's start-up pause ends at once while the run flag is down.
    tarvex::Globals::m_threads_started = false;
    uplink::Panel panel;
    tarvex::SharedExternalModule::updateStateStr("Connected");
    tarvex::SharedExternalModule::updateStatusStr("Streaming");
    tarvex::SharedExternalModule::updateIdStr("A7F3");
    tarvex::SharedExternalModule::updateState(4, 3);
    UplinkState::connected = true;
    for (auto _ : state) {
        panel.pass();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PanelPass);

}  // namespace
