/*
 * Counts events only while a time window opened by reset is still running; once the window has
 * passed, emit refuses and the count stays fixed until the next reset.
 */
#include "tarvex/timed_counter.h"

TimedCounter::TimedCounter(const std::string& id, const unsigned long long& period_ms)
    : m_id(id), m_period(std::chrono::nanoseconds(static_cast<int64_t>(period_ms * 1000000ULL)))
{
    reset();
}

TimedCounter::~TimedCounter() = default;

void TimedCounter::reset()
{
    m_count = 0;
    m_start = std::chrono::steady_clock::now();
}

bool TimedCounter::timeout()
{
    return std::chrono::steady_clock::now() - m_start > m_period;
}

bool TimedCounter::emit()
{
    if (timeout())
        return false;
    ++m_count;
    return true;
}

const std::string& TimedCounter::id() const
{
    return m_id;
}

unsigned long long TimedCounter::count() const
{
    return m_count;
}
