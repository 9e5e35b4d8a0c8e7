#pragma once
// Counts events during one period. It logs nothing and never restarts by
// itself: once the period is over, emit() answers false without counting
// until the owner has logged count() and called reset().

#include <chrono>
#include <cstdint>
#include <string>

class TimedCounter {
public:
    TimedCounter(const std::string& id, const unsigned long long& period_ms);
    ~TimedCounter();

    // Starts a new period with a count of 0.
    void reset();
    // True once more than the period has passed since reset().
    bool timeout();
    // Counts one event and answers true while the period lasts; after it,
    // answers false and counts nothing.
    bool emit();

    const std::string& id() const;
    unsigned long long count() const;

private:
    std::string m_id;
    std::chrono::steady_clock::duration m_period;
    std::chrono::steady_clock::time_point m_start;
    uint64_t m_count = 0;
};
