#pragma once
// The streamer's loops run while the library's run flag is set; their pauses
// are cut short when it drops, so a stop never waits out a 5 s period.

#include <chrono>

bool streamerRunning();
// Sleeps `duration`, or less once the run flag drops. True while it is set.
bool sleepWhileRunning(std::chrono::milliseconds duration);
