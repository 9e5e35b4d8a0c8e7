#pragma once
// The process-wide objects of the library, all constructed before any
// program's main(): the settings and constants loaded from their files, the
// board profile, and the run flag of the long-running programs.

#include <atomic>

#include "tarvex/board_config.h"
#include "tarvex/parameters.h"
#include "tarvex/parameters_constants.h"

namespace tarvex::Globals {

extern Parameters m_parameters;                     // "/opt/tarvex/params.json"
extern ParametersConstants m_parameters_constants;  // "/opt/tarvex/constants.json"
extern BoardConfig m_board_config;                  // the Allwinner V3s profile; never changed
extern std::atomic<bool> m_threads_started;         // false at load

}  // namespace tarvex::Globals
