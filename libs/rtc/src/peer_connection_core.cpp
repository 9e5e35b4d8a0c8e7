/*
 * Implements the offering side of a peer connection. setLocalDescription makes an offer without
 * candidates and starts gathering; onGatheringDone replaces it with the complete offer.
 * setRemoteDescription takes the answer, picks the DTLS role and starts DTLS and ICE on the loop
 * thread. ICE state changes drive the DTLS handshake, and once the peer's fingerprint matches,
 * SRTP is keyed, tracks open and SCTP starts. close stops sending at once and tears the transports
 * down on the loop thread, while events reach the user through the serial queue.
 */
#include "impl/peer_connection_core.hpp"

#include <sstream>

#include "impl/datachannel_core.hpp"
#include "impl/dtls_transport.hpp"
#include "impl/glib_loop.hpp"
#include "impl/log.hpp"
#include "impl/packet_drop_hook.hpp"
#include "impl/sctp_limits.hpp"
#include "impl/track_core.hpp"
#include "rtc/rtp.hpp"

namespace rtc::impl {

using State = PeerConnection::State;

PeerConnectionCore::PeerConnectionCore(Configuration config)
    : m_config(std::move(config)), m_queue(SerialQueue::create())
{
}

void PeerConnectionCore::init()
{
    // m_config is moved into ICE here, so init runs once, after the object is owned by a
    // shared_ptr, since weak_from_this needs that owner.
    m_ice = std::make_shared<IceTransport>(std::move(m_config), weak_from_this());
    m_dtls = std::make_shared<DtlsTransport>(m_ice);
    m_sctp = std::make_shared<SctpTransport>(m_dtls, weak_from_this());
}

void PeerConnectionCore::post(std::function<void()> task)
{
    // The capture keeps the core alive until the task runs; once the user is gone, queued tasks
    // are skipped.
    m_queue->post([self = shared_from_this(), task = std::move(task)] {
        if (!self->m_userGone)
            task();
    });
}

void PeerConnectionCore::changeState(State state)
{
    // Closed is terminal: exchange writes the new state first, so a change after Closed is undone
    // here and reported to nobody. Repeating the current state is not reported either.
    const State previous = m_state.exchange(state);
    if (previous == state || previous == State::Closed) {
        if (previous == State::Closed)
            m_state = State::Closed;
        return;
    }
    std::ostringstream text;
    text << state;
    log(LogLevel::Info, "Changed state to %s", text.str().c_str());
    post([this, state] { stateCallback(state); });
}

void PeerConnectionCore::changeGathering(PeerConnection::GatheringState state)
{
    if (m_gathering.exchange(state) == state)
        return;
    post([this, state] { gatheringCallback(state); });
}

std::shared_ptr<TrackCore> PeerConnectionCore::addTrack(Description::Media description)
{
    std::lock_guard lock(m_mutex);
    // The offer lists m_tracks, so the set of tracks stays fixed once it is made.
    if (m_offerMade)
        throw std::logic_error("Tracks must be added before the offer is made");
    auto track = std::make_shared<TrackCore>(weak_from_this(), std::make_shared<Description::Media>(std::move(description)));
    m_tracks.push_back(track);
    return track;
}

std::shared_ptr<DataChannelCore> PeerConnectionCore::createDataChannel(std::string label, DataChannelInit init)
{
    std::lock_guard lock(m_mutex);
    // The offer carries an application section only if a channel existed when it was made, so just
    // the first channel must come before it.
    if (m_offerMade && m_channels.empty())
        throw std::logic_error("The first data channel must be created before the offer is made");
    // Ids are stream numbers below kSctpStreams, so an id of 256 or more is refused here.
    if (init.id && *init.id >= kSctpStreams)
        throw std::invalid_argument("Data channel id " + std::to_string(*init.id) + " is beyond the " +
                                    std::to_string(kSctpStreams) + " streams of the association");
    auto channel = std::make_shared<DataChannelCore>(weak_from_this(), std::move(label), std::move(init));
    m_channels.push_back(channel);
    return channel;
}

std::vector<std::shared_ptr<DataChannelCore>> PeerConnectionCore::dataChannels()
{
    std::lock_guard lock(m_mutex);
    return m_channels;
}

std::vector<std::shared_ptr<TrackCore>> PeerConnectionCore::tracks()
{
    std::lock_guard lock(m_mutex);
    return m_tracks;
}

// m_mutex held.
Description PeerConnectionCore::makeOffer(std::vector<std::string> candidates, bool complete)
{
    Description::LocalSession session{m_ice->ufrag(), m_ice->pwd(), localFingerprint(), {}, !m_channels.empty(),
                                      std::move(candidates), complete};
    for (const auto& t : m_tracks)
        session.media.push_back(t->description);
    return Description::makeOffer(session);
}

void PeerConnectionCore::setLocalDescription()
{
    {
        std::lock_guard lock(m_mutex);
        // A second call does nothing, so the offer is made and gathering starts only once.
        if (m_offerMade)
            return;
        m_offerMade = true;
        m_local = makeOffer({}, false);
    }
    changeGathering(PeerConnection::GatheringState::InProgress);
    // Gathering runs on the loop thread, which owns the ICE agent; a close before the task runs
    // skips it.
    runOnLoop([self = shared_from_this()] {
        if (!self->m_closing)
            self->m_ice->resolveServersAndGather();
    });
}

void PeerConnectionCore::onGatheringDone()
{
    auto candidates = m_ice->localCandidates();
    // Without candidates the earlier offer and gathering state stay as they were.
    if (!candidates)
        return;
    const std::size_t count = candidates->size();
    {
        std::lock_guard lock(m_mutex);
        m_local = makeOffer(std::move(*candidates), true);
    }
    log(LogLevel::Info, "ICE gathering complete with %zu candidates", count);
    changeGathering(PeerConnection::GatheringState::Complete);
}

std::optional<Description> PeerConnectionCore::localDescription() const
{
    std::lock_guard lock(m_mutex);
    return m_local;
}

std::optional<Description> PeerConnectionCore::remoteDescription() const
{
    std::lock_guard lock(m_mutex);
    return m_remote;
}

void PeerConnectionCore::setRemoteDescription(Description description)
{
    // Unspec also passes, so a description without a type is taken as the answer.
    if (description.type() != Description::Type::Answer && description.type() != Description::Type::Pranswer &&
        description.type() != Description::Type::Unspec)
        throw std::invalid_argument("Only an answer can follow our offer");
    if (!description.iceUfrag() || !description.icePwd())
        throw std::invalid_argument("Remote description without ICE credentials");
    if (!description.fingerprint())
        throw std::invalid_argument("Remote description without DTLS fingerprint");
    {
        std::lock_guard lock(m_mutex);
        if (!m_offerMade)
            throw std::logic_error("setRemoteDescription before setLocalDescription");
        if (m_remote)
            throw std::logic_error("Remote description already set");
        m_remote = description;
    }
    // The answerer picks the DTLS role; "active" (the usual answer) makes us the server.
    m_dtls->setServer(description.setup().value_or("active") != "passive");
    if (m_closing)
        return;
    changeState(State::Connecting);
    // description is captured by value, so the task keeps its own copy after this call returns.
    runOnLoop([self = shared_from_this(), description] {
        if (self->m_closing)
            return;
        std::weak_ptr<PeerConnectionCore> weak = self;
        // The failure callback holds only a weak pointer, so the DTLS transport the core owns does
        // not keep the core alive.
        self->m_dtls->start([weak] {
            if (auto core = weak.lock())
                core->changeState(State::Failed);
        });
        self->m_ice->setRemote(*description.iceUfrag(), *description.icePwd(), description.candidates());
    });
}

void PeerConnectionCore::onComponentState(unsigned state)
{
    log(LogLevel::Debug, "ICE component state %s",
        nice_component_state_to_string(static_cast<NiceComponentState>(state)));
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
        if (m_dtls->iceConnected())
            driveHandshake();
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
        // Consent lost after connecting, or no working pair at all.
        changeState(m_state == State::Connected ? State::Disconnected : State::Failed);
    }
}

void PeerConnectionCore::driveHandshake()
{
    // Runs on each ICE connection event and each incoming handshake record; Done leads to keying,
    // Failed to the Failed state, and any other result waits for more records.
    const auto result = m_dtls->driveHandshake();
    if (result == DtlsTransport::Handshake::Failed)
        changeState(State::Failed);
    else if (result == DtlsTransport::Handshake::Done)
        handshakeDone();
}

void PeerConnectionCore::handshakeDone()
{
    const std::string fingerprint = m_dtls->peerFingerprint();
    const bool server = m_dtls->isServer();
    const auto remote = remoteDescription();
    // The peer's certificate must match the answer's fingerprint; with no remote description the
    // connection fails.
    if (!remote || fingerprint != remote->fingerprint().value_or("")) {
        log(LogLevel::Error, "DTLS peer certificate does not match the fingerprint");
        changeState(State::Failed);
        return;
    }
    const auto keys = m_dtls->exportSrtpKeys();
    // The keys come from the finished handshake; our DTLS role decides which half of the material
    // protects each direction.
    if (!keys || !m_srtp.start(*keys, server)) {
        changeState(State::Failed);
        return;
    }
    log(LogLevel::Info, "DTLS-SRTP connected");
    changeState(State::Connected);
    // tracks() copies the list under the mutex, so the open events run without holding it.
    for (auto& t : tracks())
        t->opened();
    // SCTP starts only when the answer has an application section, on the port it names.
    if (remote->hasApplication())
        m_sctp->start(remote->sctpPort());
}

// The first byte tells DTLS (20-63) from SRTP and SRTCP (128-191) (RFC 7983).
void PeerConnectionCore::onReceived(const char* data, std::size_t size)
{
    if (size == 0 || m_closing)
        return;
    const auto first = static_cast<unsigned char>(data[0]);
    if (first >= 20 && first <= 63) {
        // Dropped records stop here, handshake records advance the handshake, and anything else is
        // decrypted application data for SCTP.
        const auto input = m_dtls->feed(data, size);
        if (input == DtlsTransport::Input::Dropped)
            return;
        if (input == DtlsTransport::Input::Handshake) {
            driveHandshake();
            return;
        }
        const auto plain = m_dtls->readApplicationData();
        if (!plain)
            return;
        m_sctp->receive(plain->records);
        // SCTP still gets the records that arrived with the peer's close_notify before the state
        // becomes Closed.
        if (plain->remoteClosed) {
            log(LogLevel::Info, "DTLS closed by the peer");
            changeState(State::Closed);
        }
        return;
    }
    if (first >= 128 && first <= 191)
        receiveRtcp(data, size);
}

void PeerConnectionCore::receiveRtcp(const char* data, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const byte*>(data);
    if (!isRtcp(bytes, size))
        return;  // this side only sends media
    // unprotectRtcp works in place, so the datagram is copied first.
    binary packet(bytes, bytes + size);
    if (!m_srtp.unprotectRtcp(packet))
        return;
    for (auto& t : tracks())
        t->incomingRtcp(packet);
}

bool PeerConnectionCore::sendMedia(binary packet)
{
    // Eight bytes is an RTCP header with its SSRC; anything shorter, or sent while not Connected,
    // is refused.
    if (packet.size() < 8 || m_state != State::Connected)
        return false;
    const bool rtcp = isRtcp(packet.data(), packet.size());
    // An RTP packet the hook drops still reports success to its track; RTCP is never offered to
    // the hook.
    if (!rtcp && g_rtpDropHook.drops(packet.data(), packet.size()))
        return true;
    // Protection works in place and appends the authentication tag before ICE sends the packet.
    if (!m_srtp.protect(packet, rtcp))
        return false;
    return m_ice->send(packet.data(), packet.size());
}

bool PeerConnectionCore::sendChannelMessage(DataChannelCore& channel, bool isBinary, const byte* data,
                                            std::size_t size)
{
    if (!channel.open || m_closing)
        return false;
    const auto remote = remoteDescription();
    // The limit is the smaller of the peer's size and ours: a peer advertising 1048576 still gets
    // at most 262144 bytes per message.
    if (!remote || size > std::min(remote->maxMessageSize(), kLocalMaxMessageSize))
        return false;
    // The message is only queued for the loop thread; true means accepted, not delivered.
    m_sctp->send(channel, isBinary, data, size);
    return true;
}

// ---- Closing ---------------------------------------------------------------

void PeerConnectionCore::close(bool userGone)
{
    // m_userGone is set even on a repeat call, so a later release still silences the queued
    // callbacks.
    if (userGone)
        m_userGone = true;
    if (m_closing.exchange(true))
        return;
    // ICE and SCTP are stopped from the calling thread, so nothing new goes out before the loop
    // thread tears them down.
    m_ice->stop();
    m_sctp->stop();
    // With the user gone no state event is queued; the state is only stored.
    if (!userGone)
        changeState(State::Closed);
    else
        m_state = State::Closed;
    // Teardown runs on the loop thread, which owns the state of every transport.
    runOnLoop([self = shared_from_this()] { self->teardown(); });
}

// The transports close from the top of the stack down: SCTP's association,
// DTLS's close_notify, SRTP's keys, then the ICE agent with its TURN releases.
void PeerConnectionCore::teardown()
{
    m_sctp->close();
    m_dtls->close();
    m_srtp.close();
    m_ice->close();

    const auto tracks = this->tracks();
    const auto channels = dataChannels();
    // These close events are posted before the callback reset below, so they are still delivered.
    for (auto& t : tracks)
        t->closed();
    for (auto& c : channels)
        c->closed();
    // Callbacks may hold what owns this connection: let them go after the
    // events already queued, on the callback queue.
    m_queue->post([self = shared_from_this(), tracks, channels] {
        self->stateCallback.reset();
        self->gatheringCallback.reset();
        for (auto& t : tracks) {
            t->openCallback.reset();
            t->closedCallback.reset();
        }
        for (auto& c : channels)
            c->resetCallbacks();
    });
}

}  // namespace rtc::impl
