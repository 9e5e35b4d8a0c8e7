#pragma once
// The transport behind a PeerConnection: one libnice agent (one component,
// everything bundled), DTLS over it, SRTP for the tracks and SCTP for the data
// channels. Network events run on the GLib loop thread; user callbacks on the
// connection's serial queue.

#include <nice/agent.h>
#include <openssl/ssl.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "impl/buffered_amount.hpp"
#include "impl/dispatch.hpp"
#include "impl/message_assembly.hpp"
#include "impl/sctp_limits.hpp"
#include "rtc/peerconnection.hpp"

struct socket;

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

class DataChannelCore : public std::enable_shared_from_this<DataChannelCore> {
public:
    DataChannelCore(std::weak_ptr<PeerConnectionCore> pc, std::string label, DataChannelInit init);

    bool send(bool isBinary, const byte* data, std::size_t size);
    void opened();
    void closed();
    void received(bool isBinary, binary data);
    // `size` bytes of an accepted message went to SCTP (or were dropped).
    void handedOn(std::size_t size);

    const std::string label;
    const DataChannelInit init;
    std::atomic<int> stream{-1};
    std::atomic<bool> open{false};
    std::atomic<bool> isClosed{false};
    synchronized_callback<> openCallback;
    synchronized_callback<> closedCallback;
    synchronized_callback<std::string> errorCallback;
    synchronized_callback<message_variant> messageCallback;
    BufferedAmount buffered;

private:
    std::weak_ptr<PeerConnectionCore> m_pc;
};

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
public:
    explicit PeerConnectionCore(Configuration config);
    ~PeerConnectionCore();

    void init();  // after construction: the agent and its signals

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

    // From the loop thread and usrsctp.
    void onGatheringDone();
    void onComponentState(unsigned state);
    void onReceived(const char* data, std::size_t size);
    void sendDtlsApplicationData(const void* data, std::size_t size);
    void iceServerResolved(std::size_t index, std::vector<std::string> addresses);
    void onSctpData(MessageAssembly::Piece piece, bool notification);
    void onSctpNotification(const binary& data);
    void onChannelMessage(MessageAssembly::Message message);

    // What the agent's signal handlers get: the connection may be gone.
    struct AgentHandle {
        std::weak_ptr<PeerConnectionCore> core;
    };

private:
    void changeState(PeerConnection::State state);
    void changeGathering(PeerConnection::GatheringState state);
    void sendDatagrams(std::vector<binary> datagrams);
    void resolveIceServers();
    void useIceServersAndGather();
    void startDtls();
    void driveHandshake();
    void handshakeDone();
    bool makeSrtp(bool weAreServer);
    void startSctp();
    void openChannels();
    void sendDcep(std::uint16_t stream, const binary& message);
    int sctpSend(std::uint16_t stream, std::uint32_t ppid, const Reliability* reliability, const byte* data,
                 std::size_t size);
    void flushChannelMessages();
    void retryChannelMessagesLater();
    void teardown();
    std::vector<binary> takeOutbox();

    Configuration m_config;
    std::shared_ptr<SerialQueue> m_queue;
    std::atomic<PeerConnection::State> m_state{PeerConnection::State::New};
    std::atomic<PeerConnection::GatheringState> m_gathering{PeerConnection::GatheringState::New};
    std::atomic<bool> m_userGone{false};
    std::atomic<bool> m_closing{false};

    mutable std::mutex m_mutex;  // descriptions, tracks, channels
    std::vector<std::shared_ptr<TrackCore>> m_tracks;
    std::vector<std::shared_ptr<DataChannelCore>> m_channels;
    std::map<std::uint16_t, std::shared_ptr<DataChannelCore>> m_channelsByStream;
    std::optional<Description> m_local;
    std::optional<Description> m_remote;
    std::vector<std::string> m_localCandidates;
    bool m_offerMade = false;

    std::shared_mutex m_agentMutex;  // senders share, teardown excludes
    NiceAgent* m_agent = nullptr;
    unsigned m_stream = 0;
    std::string m_ufrag, m_pwd;
    std::vector<std::vector<std::string>> m_serverAddresses;  // loop thread, per ICE server
    std::size_t m_lookupsLeft = 0;
    AgentHandle* m_handle = nullptr;

    std::mutex m_dtlsMutex;
    SSL* m_ssl = nullptr;
    BIO* m_rbio = nullptr;
    std::vector<binary> m_outbox;  // datagrams written by DTLS, sent outside the lock
    bool m_dtlsServer = true;
    bool m_dtlsDone = false;
    bool m_iceConnected = false;
    GSource* m_dtlsTimer = nullptr;

    std::mutex m_srtpMutex;
    srtp_t m_srtpOut = nullptr;
    srtp_t m_srtpIn = nullptr;

    // SCTP runs on the loop thread only: every usrsctp call of the
    // association is made there, so none races with its input processing.
    struct socket* m_sctp = nullptr;
    std::uintptr_t m_sctpToken = 0;
    bool m_sctpUp = false;
    MessageAssembly m_assembly{kLocalMaxMessageSize, kSctpBufferSize};

    // Messages accepted by send(), handed to SCTP on the loop thread.
    struct OutgoingMessage {
        std::shared_ptr<DataChannelCore> channel;
        std::uint32_t ppid;
        binary data;
        std::size_t size;  // as counted in the channel's buffered amount
    };
    std::mutex m_sendMutex;
    std::deque<OutgoingMessage> m_sendQueue;
    bool m_flushScheduled = false;
    GSource* m_sendRetry = nullptr;  // loop thread
};

}  // namespace rtc::impl
