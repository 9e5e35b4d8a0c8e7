#pragma once
// What a channel, a data channel or a WebSocket alike, reports to its user:
// the callbacks the user sets (safe to set, clear and call from any thread)
// and the bytes it accepted that are still waiting to go out.

#include <string>

#include "impl/buffered_amount.hpp"
#include "rtc/common.hpp"

namespace rtc::impl {

struct ChannelEvents {
    synchronized_callback<> openCallback;
    synchronized_callback<> closedCallback;
    synchronized_callback<std::string> errorCallback;
    synchronized_callback<message_variant> messageCallback;
    BufferedAmount buffered;

    // Lets go of every callback: they may hold what owns the channel.
    void resetCallbacks()
    {
        openCallback.reset();
        closedCallback.reset();
        errorCallback.reset();
        messageCallback.reset();
        buffered.lowCallback.reset();
    }
};

}  // namespace rtc::impl
