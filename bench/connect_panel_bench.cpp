// One pass of tarvex-connect's status panel (record read, SIM decisions,
// widgets, the frame to the I2C double with its PNG output off) against its
// floor: the bare shared-record read every pass starts with. Run inside
// tarvex-sandbox with the double preloaded (it creates segments under
// /dev/shm and the double's state under /tmp):
//   tarvex-sandbox --preload <build>/tests/peers/i2c/libi2c-double.so -- bench/connect_panel_bench
// Without the double no bus answers: the frame goes nowhere and only the
// pass's own work is measured.
#include <cstdlib>
#include <string>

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
    // The panel's devices on the I2C double (where it is preloaded): screen,
    // SIM module with both cards, LED. The screen's PNG and, unless asked for
    // (TARVEX_I2C_STATE set to a folder), the state files are left out: they
    // are the double's own cost, many times the panel's.
    const std::string buses = tarvex::Globals::m_board_config.i2c_bus + ":3c=ssd1306,3b=sim/20=03,45=aw2023";
    setenv("TARVEX_I2C_BUSES", buses.c_str(), 0);
    setenv("TARVEX_I2C_PNG", "off", 0);
    setenv("TARVEX_I2C_STATE", "off", 0);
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
