#pragma once
// The peer connection behind rtc::PeerConnection: it builds its transports in
// the order the protocols stack (ICE carries DTLS, DTLS keys SRTP and carries
// SCTP, SCTP carries the data channels), passes packets between them, and owns
// the descriptions, the tracks, the channels and the connection's state.
//
// Threads: network events run on the GLib loop thread, which owns the
// libnice, OpenSSL and usrsctp state of every transport; the API may be called
// from any thread; user callbacks run on the connection's serial queue.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "impl/dispatch.hpp"
#include "impl/ice_transport.hpp"
#include "impl/sctp_transport.hpp"
#include "impl/srtp_session.hpp"
#include "rtc/peerconnection.hpp"

namespace rtc::impl {

class DataChannelCore;
class DtlsTransport;
class TrackCore;

class PeerConnectionCore final : public std::enable_shared_from_this<PeerConnectionCore>,
                                 public IceTransport::Events,
                                 public SctpTransport::Events {
public:
    explicit PeerConnectionCore(Configuration config);

    void init();  // after construction: the transports

    // API (any thread).
    std::shared_ptr<TrackCore> addTrack(Description::Media description);
    std::shared_ptr<DataChannelCore> createDataChannel(std::string label, DataChannelInit init);
    void setLocalDescription();
    void setRemoteDescription(Description description);
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    void close(bool userGone);
    PeerConnection::State state() const { return m_state.load(); }
    PeerConnection::GatheringState gatheringState() const { return m_gathering.load(); }

    synchronized_callback<PeerConnection::State> stateCallback;
    synchronized_callback<PeerConnection::GatheringState> gatheringCallback;

    // From tracks and channels.
    bool sendMedia(binary packet);
    bool sendChannelMessage(DataChannelCore& channel, bool isBinary, const byte* data, std::size_t size);
    void post(std::function<void()> task);

    // From the transports, on the loop thread.
    void onGatheringDone() override;
    void onComponentState(unsigned state) override;
    void onReceived(const char* data, std::size_t size) override;
    std::vector<std::shared_ptr<DataChannelCore>> dataChannels() override;

private:
    std::vector<std::shared_ptr<TrackCore>> tracks();
    void changeState(PeerConnection::State state);
    void changeGathering(PeerConnection::GatheringState state);
    Description makeOffer(std::vector<std::string> candidates, bool complete);
    void driveHandshake();
    void handshakeDone();
    void receiveRtcp(const char* data, std::size_t size);
    void teardown();

    Configuration m_config;  // until init()
    std::shared_ptr<SerialQueue> m_queue;
    std::atomic<PeerConnection::State> m_state{PeerConnection::State::New};
    std::atomic<PeerConnection::GatheringState> m_gathering{PeerConnection::GatheringState::New};
    std::atomic<bool> m_userGone{false};
    std::atomic<bool> m_closing{false};

    mutable std::mutex m_mutex;  // descriptions, tracks, channels
    std::vector<std::shared_ptr<TrackCore>> m_tracks;
    std::vector<std::shared_ptr<DataChannelCore>> m_channels;
    std::optional<Description> m_local;
    std::optional<Description> m_remote;
    bool m_offerMade = false;

    // Made by init(), kept to the end.
    std::shared_ptr<IceTransport> m_ice;
    std::shared_ptr<DtlsTransport> m_dtls;
    SrtpSession m_srtp;
    std::shared_ptr<SctpTransport> m_sctp;
};

}  // namespace rtc::impl
