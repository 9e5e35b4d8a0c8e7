// Preloadable into a program under test: when TARVEX_TEST_POWER_KEY is set,
// the board profile gains the modem power-key line of the boards that have
// one (gpiochip1 line 8, "lte-pwrkey"), which the running system's profile
// lacks. Paired with the GPIO double, whole-program tests see the program's
// presses on that line. Runs after the library's own start-up (it depends
// on it), before main.
#include <cstdlib>

#include "tarvex/board_config.h"
#include "tarvex/globals.h"

namespace {

__attribute__((constructor)) void addPowerKeyLine()
{
    if (std::getenv("TARVEX_TEST_POWER_KEY"))
        tarvex::Globals::m_board_config.modem_pwrkey_gpio =
            tarvex::BoardConfigs::getRockchipRV1106BrevlonOskIIConfig().modem_pwrkey_gpio;
}

}  // namespace
