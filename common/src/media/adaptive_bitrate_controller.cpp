/*
 * Turns bitrate samples into a mean and hands it to a registered callback. BitrateInfo pairs an
 * available and an incoming figure, with arithmetic that wraps on overflow and never traps on
 * division. addBitrate queues a sample under m_mutex, drains the queue through calculateMean and
 * passes the result on.
 */
#include "tarvex/adaptive_bitrate_controller.h"

#include <climits>

#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;
using BitrateInfo = AdaptiveBitrateController::BitrateInfo;

namespace {

// Two's-complement wrap-around without signed overflow.
std::int32_t wrapAdd(std::int32_t a, std::int32_t b)
{
    // Adding as unsigned wraps modulo 2^32, e.g. INT32_MAX + 1 gives INT32_MIN, where signed
    // addition would be undefined.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t wrapSub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

std::int32_t safeDiv(std::int32_t a, std::int32_t b)
{
    // Division by zero gives 0 and INT32_MIN / -1 gives INT32_MIN, the two cases where the
    // built-in division is undefined.
    if (b == 0)
        return 0;
    if (a == INT32_MIN && b == -1)
        return INT32_MIN;
    return a / b;
}

}  // namespace

BitrateInfo::BitrateInfo(BitrateInfoData data) : available(data.available), incoming(data.incoming) {}

BitrateInfo::BitrateInfo(std::int32_t available_, std::int32_t incoming_)
    : available(available_), incoming(incoming_)
{
}

BitrateInfo& BitrateInfo::operator+=(const BitrateInfo& other)
{
    // Any arithmetic on a value marks it enabled.
    enabled = 1;
    available = wrapAdd(available, other.available);
    incoming = wrapAdd(incoming, other.incoming);
    return *this;
}

BitrateInfo& BitrateInfo::operator-=(const BitrateInfo& other)
{
    enabled = 1;
    available = wrapSub(available, other.available);
    incoming = wrapSub(incoming, other.incoming);
    return *this;
}

BitrateInfo& BitrateInfo::operator/=(const BitrateInfo& other)
{
    enabled = 1;
    available = safeDiv(available, static_cast<std::int32_t>(other.available));
    incoming = safeDiv(incoming, static_cast<std::int32_t>(other.incoming));
    return *this;
}

BitrateInfo& BitrateInfo::operator/=(int n)
{
    enabled = 1;
    available = safeDiv(available, n);
    incoming = safeDiv(incoming, n);
    return *this;
}

BitrateInfo BitrateInfo::operator+(const BitrateInfo& other) const
{
    BitrateInfo result = *this;
    return result += other;
}

BitrateInfo BitrateInfo::operator-(const BitrateInfo& other) const
{
    BitrateInfo result = *this;
    return result -= other;
}

BitrateInfo BitrateInfo::operator/(const BitrateInfo& other) const
{
    BitrateInfo result = *this;
    return result /= other;
}

bool BitrateInfo::operator==(const BitrateInfo& other) const
{
    return available == other.available && incoming == other.incoming;
}

bool BitrateInfo::operator!=(const BitrateInfo& other) const
{
    return !(*this == other);
}

void AdaptiveBitrateController::onCalculated(Callback callback)
{
    m_callback = std::move(callback);
}

void AdaptiveBitrateController::addBitrate(const BitrateInfo& sample)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Samples with available 32 or less are not queued; the mean is still taken from whatever else
    // is queued.
    if (sample.available > 32)
        m_bitrates.push_back(sample);
    if (m_bitrates.empty())
        return;
    // calculateMean empties the queue even when no callback is set, so samples never pile up.
    const BitrateInfo mean = calculateMean();
    if (!m_callback)
        return;
    Logger::log(level::debug, "CalculateMean Bitrate: available: %i, incoming: %i",
                static_cast<int>(mean.available), static_cast<int>(mean.incoming));
    m_callback(mean);
}

BitrateInfo AdaptiveBitrateController::calculateMean()
{
    BitrateInfo sum(0, 0);
    int count = 0;
    while (!m_bitrates.empty()) {
        sum += m_bitrates.front();
        m_bitrates.pop_front();
        ++count;
    }
    // The int overload divides both fields: available 100 and 200 sum to 300 with count 2, giving
    // 150. An empty queue gives count 0, and safeDiv then yields 0.
    return sum /= count;
}
