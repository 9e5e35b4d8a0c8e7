// The process-wide objects of signalling, the relay, the viewer registry and
// the status loop, in the order they are built. The stream description, the
// stream manager, the Opus parameters and the flight-link proxies are defined
// next to their own code.
#include "streamer_globals.h"

#include "client_registry.h"
#include "dispatch_queue.h"
#include "relay_socket_registry.h"
#include "tarvex/adaptive_bitrate_controller.h"

DispatchQueue mainQueue("Main", 1);

rtc::Configuration remoteConfiguration;
rtc::Configuration localConfiguration;
std::mutex configMutex;
std::string remoteSignallingUrl;
std::string localSignallingUrl;

ClientRegistry clientRegistry;
RelaySocketRegistry relaySocketRegistry;

AdaptiveBitrateController bitrateController;
std::atomic<int> ledState{0};
