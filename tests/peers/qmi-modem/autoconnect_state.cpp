/*
 * Tracks the autoconnect status and when a dial started by enabling it completes. Re-enabling
 * while enabled keeps the earlier time, and disabling cancels the dial unless it has already
 * connected.
 */
#include "autoconnect_state.h"

AutoconnectState::AutoconnectState(int status, std::optional<std::chrono::milliseconds> connectDelay)
    : m_status(status), m_connectDelay(connectDelay)
{
}

void AutoconnectState::setStatus(int status, Clock::time_point now)
{
    const bool wasEnabled = m_status == kEnabled;
    m_status = status;
    if (connected(now))
        return;
    if (status != kEnabled)
        m_connectsAt.reset();
    else if (!wasEnabled && m_connectDelay)
        m_connectsAt = now + *m_connectDelay;
}

bool AutoconnectState::connected(Clock::time_point now) const
{
    return m_connectsAt && now >= *m_connectsAt;
}
