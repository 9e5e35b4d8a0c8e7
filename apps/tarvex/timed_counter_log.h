#pragma once
// The activity counters of the client's links: each counts events per period
// and logs the count at debug level when a period is over.

#include "tarvex/logger.h"
#include "tarvex/timed_counter.h"

// Counts one event; once the counter's period is over, logs its count and
// starts a new period.
inline void checkTimedCounter(TimedCounter& counter)
{
    if (!counter.emit()) {
        tarvex::Logger::log(tarvex::level::debug, "Timed counter '%s': %llu", counter.id().c_str(), counter.count());
        counter.reset();
    }
}
