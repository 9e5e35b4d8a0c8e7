#pragma once
// A WebRTC peer connection on the offering side: ICE (libnice, non-trickle),
// DTLS-SRTP for the tracks, SCTP over DTLS for the data channels, everything
// bundled on one transport with rtcp-mux.
//
// Callbacks run on the layer's callback threads, never inside these calls.
// Destroying the last reference closes the connection without waiting, from
// any thread (a callback thread included).

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"
#include "rtc/track.hpp"

namespace rtc {

namespace impl {
class PeerConnectionCore;
}

struct LocalDescriptionInit {};

class PeerConnection final {
public:
    enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
    enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };

    PeerConnection();
    explicit PeerConnection(Configuration config);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void close();

    State state() const;
    GatheringState gatheringState() const;

    // Makes the offer and starts gathering; the description holds every
    // candidate once the gathering state is Complete. Only offers are made.
    void setLocalDescription(Description::Type type = Description::Type::Unspec, LocalDescriptionInit init = {});
    // Takes the peer's answer. Throws std::invalid_argument when it lacks ICE
    // credentials or the fingerprint, std::logic_error before an offer.
    void setRemoteDescription(Description description);
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    // Before setLocalDescription.
    std::shared_ptr<Track> addTrack(Description::Media description);
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});

    void onStateChange(std::function<void(State)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);

private:
    std::shared_ptr<impl::PeerConnectionCore> m_core;
};

std::ostream& operator<<(std::ostream& out, PeerConnection::State state);
std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state);

}  // namespace rtc
