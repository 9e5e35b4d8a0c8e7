#pragma once
// The uplink manager's status screen (its widgets at their places), and a
// typical connected state, for tests and benchmarks of the screen.

#include <utility>

#include "tarvex/oled_screen.h"

namespace testsupport {

// The 10 x 10 icon shown at the bottom right.
inline const uint8_t kStatusIconRows[] = {0x61, 0x80, 0x80, 0x40, 0xAD, 0x40, 0x12, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x12, 0x00, 0xAD, 0x40, 0x80, 0x40, 0x61, 0x80};
inline const Bitmap_t kStatusIcon = {10, 10, kStatusIconRows};

inline tarvex::i2c::Ssd1306CtlI makeStatusScreen()
{
    tarvex::i2c::Ssd1306CtlI::SimMap sims;
    sims.emplace(1, SimCardExt(0, 0, 1));
    sims.emplace(2, SimCardExt(0, 0, 2));
    const auto& f = Font_6x8;
    return tarvex::i2c::Ssd1306CtlI(
        std::move(sims), Data(38, 10), NetworkInfo(48, 0), SignalRatio(48, 0), Bitmap(108, 54, kStatusIcon),
        Data(118, 54),
        {Text(64, 24, f, Text::CENTER), Text(64, 34, f, Text::CENTER), Text(64, 44, f, Text::CENTER),
         Text(64, 54, f, Text::CENTER), Text(68, 0, f), Text(68, 10, f), Text(0, 56, f),
         Text(64, 34, f, Text::CENTER, Text::TYPING), Text(64, 44, f, Text::CENTER, Text::TYPING),
         Text(64, 54, f, Text::CENTER, Text::TYPING), Text(68, 0, f), Text(68, 10, f), Text(0, 56, f)});
}

// Two SIMs, slot 1 selected, LTE with a fair signal, traffic both ways, a
// SIM countdown running.
inline void showConnectedState(tarvex::i2c::Ssd1306CtlI& screen)
{
    screen.setSimInserted(1, true);
    screen.setSimSelected(1, true);
    screen.setSimInserted(2, true);
    screen.setSimSelected(2, false);
    screen.updateStateInfo("Connected");
    screen.updateStatusInfo("Streaming");
    screen.updateIdInfo("A7F3");
    screen.updateNetworkInfo(NetworkInfo::LTE);
    screen.updateRtti(-67);
    screen.updateSinr(12.5);
    screen.updateCountdown(95);
    screen.updateNetworkRxTx(3);
    screen.updateFcRxTx(2);
}

}  // namespace testsupport
