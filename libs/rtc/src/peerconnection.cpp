/*
 * A thin public peer connection that forwards its calls to a shared impl::PeerConnectionCore,
 * which the constructor creates and initialises. The core holds the state, the descriptions, the
 * tracks, the data channels and the callbacks. This class adds three things of its own: it checks
 * the local description type, it wraps the cores it gets back in new Track and DataChannel
 * objects, and it closes the core when destroyed. Two stream operators print the state enums as
 * lowercase words.
 */
#include "rtc/peerconnection.hpp"

#include "impl/peer_connection_core.hpp"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration{}) {}

PeerConnection::PeerConnection(Configuration config)
    : m_core(std::make_shared<impl::PeerConnectionCore>(std::move(config)))
{
    m_core->init();
}

PeerConnection::~PeerConnection()
{
    // Destruction passes true where an explicit close() passes false, so the core can tell the two
    // cases apart.
    m_core->close(true);
}

void PeerConnection::close()
{
    m_core->close(false);
}

PeerConnection::State PeerConnection::state() const
{
    return m_core->state();
}

PeerConnection::GatheringState PeerConnection::gatheringState() const
{
    return m_core->gatheringState();
}

void PeerConnection::setLocalDescription(Description::Type type, LocalDescriptionInit)
{
    // Unspec is accepted as an offer, and any other type throws before the core is touched; the
    // LocalDescriptionInit argument is ignored.
    if (type != Description::Type::Unspec && type != Description::Type::Offer)
        throw std::logic_error("This peer connection only makes offers");
    m_core->setLocalDescription();
}

void PeerConnection::setRemoteDescription(Description description)
{
    m_core->setRemoteDescription(std::move(description));
}

std::optional<Description> PeerConnection::localDescription() const
{
    return m_core->localDescription();
}

std::optional<Description> PeerConnection::remoteDescription() const
{
    return m_core->remoteDescription();
}

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description)
{
    // Each call makes a new Track wrapper around whatever the core returns.
    return std::make_shared<Track>(m_core->addTrack(std::move(description)));
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init)
{
    return std::make_shared<DataChannel>(m_core->createDataChannel(std::move(label), std::move(init)));
}

void PeerConnection::onStateChange(std::function<void(State)> callback)
{
    // This replaces any earlier callback, and no lock is taken here.
    m_core->stateCallback = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback)
{
    m_core->gatheringCallback = std::move(callback);
}

std::ostream& operator<<(std::ostream& out, PeerConnection::State state)
{
    switch (state) {
    case PeerConnection::State::New:
        return out << "new";
    case PeerConnection::State::Connecting:
        return out << "connecting";
    case PeerConnection::State::Connected:
        return out << "connected";
    case PeerConnection::State::Disconnected:
        return out << "disconnected";
    case PeerConnection::State::Failed:
        return out << "failed";
    case PeerConnection::State::Closed:
        return out << "closed";
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to State.
    return out << "unknown";
}

std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state)
{
    switch (state) {
    case PeerConnection::GatheringState::New:
        return out << "new";
    case PeerConnection::GatheringState::InProgress:
        return out << "in-progress";
    case PeerConnection::GatheringState::Complete:
        return out << "complete";
    }
    return out << "unknown";
}

}  // namespace rtc
