// Process-wide objects of the status loop and the bitrate record. The other
// objects named in streamer_globals.h are defined next to their own code
// (main_queue.cpp, signalling_state.cpp, client_registry.cpp,
// relay_socket_registry.cpp, ...), so a test links only what it uses.
#include "streamer_globals.h"

#include "tarvex/adaptive_bitrate_controller.h"

AdaptiveBitrateController bitrateController;
std::atomic<int> ledState{0};
