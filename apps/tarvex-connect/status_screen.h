#pragma once
// The status screen's widgets at their places on the 128 x 64 display.

#include "tarvex/oled_screen.h"

namespace uplink {

tarvex::i2c::Ssd1306CtlI make_status_screen();

}  // namespace uplink
