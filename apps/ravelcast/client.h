#pragma once
// One viewer of the stream: its peer connection (we are the offering side),
// its send-only video and audio tracks, its three data channels and how far
// its tracks have opened. Always made by createClientConnection() and held by
// shared pointers: the client registry owns the one strong reference; queued
// tasks and library callbacks hold weak ones, so a viewer that leaves takes
// nothing with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace rtc {
class DataChannel;
class PeerConnection;
class RtcpSrReporter;
class Track;
class WebSocket;
}  // namespace rtc

// A track on a viewer's peer connection and the sender-report handler whose
// packetization configuration carries the track's current RTP timestamp.
struct ClientTrackData final {
    ClientTrackData(std::shared_ptr<rtc::Track> track, std::shared_ptr<rtc::RtcpSrReporter> sender);

    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtcpSrReporter> sender;
};

class Client final {
public:
    // Readiness: a viewer is Ready once both of its tracks have opened.
    enum class State : int { Waiting = 0, WaitingForVideo = 1, WaitingForAudio = 2, Ready = 3 };

    explicit Client(std::shared_ptr<rtc::PeerConnection> peerConnection);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::shared_ptr<rtc::PeerConnection>& peerConnection() const { return m_peerConnection; }

    // Filled while the client is made (before it is registered), read after.
    std::optional<std::shared_ptr<ClientTrackData>> video;
    std::optional<std::shared_ptr<ClientTrackData>> audio;
    std::unordered_map<std::string, std::shared_ptr<rtc::DataChannel>> dataChannels;

    State getState() const;
    void setState(State state);

    // True while the peer connection reports Connected.
    bool isConnected() const;
    // When the client was made: a viewer that never connects is timed out
    // from here.
    std::chrono::steady_clock::time_point createdAt() const { return m_createdAt; }

    // "Waiting", "WaitingForVideo", "WaitingForAudio", "Ready"; any value
    // outside the enumeration reads "Waiting".
    static const char* stateText(State state);
    static const char* stateText(int state);

private:
    mutable std::shared_mutex m_stateLock;
    State m_state = State::Waiting;
    std::shared_ptr<rtc::PeerConnection> m_peerConnection;
    std::chrono::steady_clock::time_point m_createdAt;
};

// Makes a viewer's client for a signalling "request": reads the stream
// description again, makes the peer connection from the local (relay) or
// remote configuration under the configuration lock, adds tracks and data
// channels and starts the offer; the offer goes out on `signalling` when
// gathering completes. The caller registers the result under `id`.
// Exceptions (a malformed stream description, the WebRTC library) reach the
// caller; nothing half-made is kept.
std::shared_ptr<Client> createClientConnection(const std::weak_ptr<rtc::WebSocket>& signalling, const std::string& id,
                                               bool isLocal);

// The peer connection's state and gathering handlers. On Disconnected,
// Failed or Closed a removal of `id` is posted to the main queue; it removes
// the registry entry only while that entry is still `client` (a viewer that
// reconnected under the same id keeps its new client).
void setupPeerConnectionCallbacks(const std::shared_ptr<rtc::PeerConnection>& peerConnection,
                                  const std::weak_ptr<rtc::WebSocket>& signalling, const std::string& id,
                                  const std::weak_ptr<Client>& client);

// Tracks (when the stream description has video) and the data channels
// "joystick", "telemetry" and "bitrate", with their handlers.
void setupClientCallbacks(const std::shared_ptr<Client>& client, const std::string& id);
