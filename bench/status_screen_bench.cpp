// The panel thread paints the whole status screen every 100 ms. Its drawing
// cost (no display attached, so no bus time) against the baseline of
// clearing the frame buffer once, the least any redraw does.
#include <benchmark/benchmark.h>

#include "ssd1306.h"
#include "../tests/support/status_screen_layout.h"
#include "tarvex/oled_screen.h"

namespace {

using tarvex::i2c::Ssd1306CtlI;

Ssd1306CtlI connectedScreen()
{
    Ssd1306CtlI screen = testsupport::makeStatusScreen();
    screen.uiInit();
    testsupport::showConnectedState(screen);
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
