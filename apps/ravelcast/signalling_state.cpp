// What the configuration refresh writes and the signalling clients and viewer
// set-up read, all under configMutex.
#include "streamer_globals.h"

rtc::Configuration remoteConfiguration;
rtc::Configuration localConfiguration;
std::mutex configMutex;
std::string remoteSignallingUrl;
std::string localSignallingUrl;
