#pragma once
// The streamer's process-wide objects. They exist before main() runs and are
// destroyed in reverse order at exit. Each is defined next to the code that
// owns its behaviour; this header only names them.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/configuration.hpp"

class AdaptiveBitrateController;
class ClientRegistry;
class DispatchQueue;
class RcOverrideClient;
class RelaySocketRegistry;
class SdpSession;
class StreamManager;
class TelemetryProxy;

// Format parameters of the viewers' Opus track.
extern const std::string opusFmtp;

// "Main": signalling messages and the viewers' readiness and removal steps.
extern DispatchQueue mainQueue;
extern SdpSession sdpSession;

extern rtc::Configuration remoteConfiguration;
extern rtc::Configuration localConfiguration;
// Over the signalling URLs, the remote ICE servers and the use of both peer
// configurations.
extern std::mutex configMutex;
extern std::string remoteSignallingUrl;
extern std::string localSignallingUrl;

extern ClientRegistry clientRegistry;
extern RelaySocketRegistry relaySocketRegistry;
extern StreamManager streamManager;

extern std::unique_ptr<RcOverrideClient> rcOverrideClient;
extern std::unique_ptr<TelemetryProxy> telemetryProxy;
extern AdaptiveBitrateController bitrateController;

// Switched between 0 and 1 with each sample sent; the status LED shows it.
extern std::atomic<int> ledState;
