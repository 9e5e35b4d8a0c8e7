#pragma once
// A media track of a peer connection: its description, its media handler
// chain, and its open and closed events (posted on the connection's callback
// queue). Samples go out through the connection's SRTP session.

#include <atomic>
#include <memory>
#include <mutex>

#include "rtc/mediahandler.hpp"
#include "rtc/track.hpp"

namespace rtc::impl {

class PeerConnectionCore;

class TrackCore : public std::enable_shared_from_this<TrackCore> {
public:
    TrackCore(std::weak_ptr<PeerConnectionCore> pc, std::shared_ptr<Description::Media> description);

    bool send(binary sample);
    void incomingRtcp(const binary& packet);
    void opened();
    void closed();

    const std::shared_ptr<Description::Media> description;
    std::atomic<bool> open{false};
    std::atomic<bool> isClosed{false};
    std::mutex chainMutex;
    std::shared_ptr<MediaHandler> handler;
    synchronized_callback<> openCallback;
    synchronized_callback<> closedCallback;

private:
    std::weak_ptr<PeerConnectionCore> m_pc;
};

}  // namespace rtc::impl
