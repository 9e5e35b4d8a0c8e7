#pragma once
// Sleeps the whole time, also across interrupting signals.

#include <time.h>

#include <cerrno>

namespace modemctl {

inline void sleepWhole(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace modemctl
