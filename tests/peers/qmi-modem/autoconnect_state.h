#pragma once
// The simulated modem's autoconnect setting and the packet service it brings
// up. WDS SetAutoconnectSettings stores the status asked for, so the next
// GetAutoconnectSettings returns it. With a connect delay, switching the
// setting from disabled to enabled connects the packet service that many
// seconds later, as a modem that dials by itself does; switching it off
// before then calls the dialling off. A connection once made stays up.

#include <chrono>
#include <optional>

class AutoconnectState {
public:
    using Clock = std::chrono::steady_clock;

    // `status` as the modem starts with it (0 disabled, 1 enabled); without a
    // connect delay the setting never brings the packet service up.
    AutoconnectState(int status, std::optional<std::chrono::milliseconds> connectDelay);

    int status() const { return m_status; }
    void setStatus(int status, Clock::time_point now);
    // True once enabling the setting has brought the packet service up.
    bool connected(Clock::time_point now) const;

private:
    static constexpr int kEnabled = 1;

    int m_status;
    std::optional<std::chrono::milliseconds> m_connectDelay;
    std::optional<Clock::time_point> m_connectsAt;  // dialling since the last enable
};
