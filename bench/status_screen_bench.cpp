// The panel thread paints the whole status screen every 100 ms. Its drawing
// cost (no display attached, so no bus time) against the baseline of
// clearing the frame buffer once, the least any redraw does.
#include <benchmark/benchmark.h>

#include <array>

#include "ssd1306.h"
#include "tarvex/oled_screen.h"

namespace {

using tarvex::i2c::Ssd1306CtlI;

Ssd1306CtlI connectedScreen()
{
    Ssd1306CtlI::SimMap sims;
    sims.emplace(1, SimCardExt(0, 0, 1));
    sims.emplace(2, SimCardExt(0, 0, 2));
    const auto& f = Font_6x8;
    Ssd1306CtlI screen(std::move(sims), Data(38, 10), NetworkInfo(48, 0), SignalRatio(48, 0),
                       Bitmap(108, 54, StatusIcons::up_arrow), Data(118, 54),
                       {Text(64, 24, f, Text::CENTER), Text(64, 34, f, Text::CENTER), Text(64, 44, f, Text::CENTER),
                        Text(64, 54, f, Text::CENTER), Text(68, 0, f), Text(68, 10, f), Text(0, 56, f),
                        Text(64, 34, f, Text::CENTER, Text::TYPING), Text(64, 44, f, Text::CENTER, Text::TYPING),
                        Text(64, 54, f, Text::CENTER, Text::TYPING), Text(68, 0, f), Text(68, 10, f),
                        Text(0, 56, f)});
    screen.uiInit();
    screen.setSimInserted(1, true);
    screen.setSimSelected(1, true);
    screen.setSimInserted(2, true);
    screen.updateStateInfo("Connected");
    screen.updateStatusInfo("Streaming");
    screen.updateIdInfo("A7F3");
    screen.updateNetworkInfo(NetworkInfo::LTE);
    screen.updateRtti(-67);
    screen.updateSinr(12.5);
    screen.updateCountdown(95);
    return screen;
}

void BM_FrameBufferClear(benchmark::State& state)
{
    for (auto _ : state) {
        ssd1306_Fill(Black);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameBufferClear);

void BM_StatusScreenRedraw(benchmark::State& state)
{
    Ssd1306CtlI screen = connectedScreen();
    for (auto _ : state) {
        screen.uiRedraw();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StatusScreenRedraw);

}  // namespace
