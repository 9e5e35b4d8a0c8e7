/*
 * Builds the client for each viewer. createClientConnection makes the peer connection from the
 * shared configuration, wraps it in a Client, installs the connection and gathering handlers, adds
 * tracks and data channels, and only then starts the local description. The connection handlers
 * hold weak references to the client and post registry removals to the main queue, and each
 * track-open handler posts the client to the stream manager. Client guards its readiness state
 * with a shared mutex, so readers do not block each other.
 */
#include "client.h"

#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client_registry.h"
#include "data_channels.h"
#include "dispatch_queue.h"
#include "media_tracks.h"
#include "rtc/datachannel.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/track.hpp"
#include "sdp_session.h"
#include "signalling.h"
#include "stream_manager.h"
#include "streamer_globals.h"
#include "tarvex/logger.h"

using tarvex::level;
using tarvex::Logger;

ClientTrackData::ClientTrackData(std::shared_ptr<rtc::Track> track, std::shared_ptr<rtc::RtcpSrReporter> sender)
    : track(std::move(track)), sender(std::move(sender))
{
}

Client::Client(std::shared_ptr<rtc::PeerConnection> peerConnection)
    : m_peerConnection(std::move(peerConnection)), m_createdAt(std::chrono::steady_clock::now())
{
}

Client::~Client() = default;

Client::State Client::getState() const
{
    // Shared lock: many threads may read the state at once, and setState takes the lock
    // exclusively.
    std::shared_lock lock(m_stateLock);
    return m_state;
}

void Client::setState(State state)
{
    std::unique_lock lock(m_stateLock);
    m_state = state;
}

bool Client::isConnected() const
{
    // False when there is no peer connection.
    return m_peerConnection && m_peerConnection->state() == rtc::PeerConnection::State::Connected;
}

const char* Client::stateText(State state)
{
    return stateText(static_cast<int>(state));
}

// Takes an int so stored numeric states can be named; any value other than 1 to 3 reads "Waiting".
const char* Client::stateText(int state)
{
    switch (state) {
    case 1:
        return "WaitingForVideo";
    case 2:
        return "WaitingForAudio";
    case 3:
        return "Ready";
    default:
        return "Waiting";
    }
}

std::shared_ptr<Client> createClientConnection(const std::weak_ptr<rtc::WebSocket>& signalling, const std::string& id,
                                               bool isLocal)
{
    // Reloaded for each viewer, so the tracks follow the current stream description.
    sdpSession.load();
    // Held while the peer connection is made from the configuration, so the configuration cannot
    // change while it is being read.
    std::lock_guard lock(configMutex);
    auto peerConnection = std::make_shared<rtc::PeerConnection>(isLocal ? localConfiguration : remoteConfiguration);
    Logger::log(level::debug, isLocal ? "Create local Peer Connection" : "Create remote Peer Connection");
    auto client = std::make_shared<Client>(peerConnection);
    setupPeerConnectionCallbacks(peerConnection, signalling, id, client);
    setupClientCallbacks(client, id);
    // Called last, after tracks and channels are added, so the description includes them; the
    // offer is sent later by the gathering handler.
    peerConnection->setLocalDescription();
    return client;
}

void setupPeerConnectionCallbacks(const std::shared_ptr<rtc::PeerConnection>& peerConnection,
                                  const std::weak_ptr<rtc::WebSocket>& signalling, const std::string& id,
                                  const std::weak_ptr<Client>& client)
{
    // Captures the id and a weak client by value, so the handler keeps neither the client nor the
    // connection alive.
    peerConnection->onStateChange([id, client](rtc::PeerConnection::State state) {
        std::ostringstream text;
        text << state;
        Logger::log(level::debug, "PeerConnection: %s -> '%s'", "onStateChange", text.str().c_str());
        if (state == rtc::PeerConnection::State::Disconnected || state == rtc::PeerConnection::State::Failed ||
            state == rtc::PeerConnection::State::Closed) {
            // Only this client's entry: the viewer may have reconnected under
            // the same id since.
            mainQueue.post([id, client] { clientRegistry.remove(id, client); });
        }
    });
    // Weak: a strong pointer captured in the connection's own handler would keep the connection
    // alive.
    std::weak_ptr<rtc::PeerConnection> weakPeer = peerConnection;
    peerConnection->onGatheringStateChange([weakPeer, id, signalling](rtc::PeerConnection::GatheringState state) {
        sendLocalDescription(state, weakPeer, id, signalling);
    });
}

namespace {

std::function<void()> trackOpened(const std::weak_ptr<Client>& client, const std::string& id, bool video)
{
    return [client, id, video] {
        // Runs on the main queue; a client that is gone by then is skipped.
        mainQueue.post([client, video] {
            if (auto alive = client.lock())
                streamManager.addToStream(alive, video);
        });
        Logger::log(level::debug, video ? "Video from '%s' opened" : "Audio from '%s' opened", id.c_str());
    };
}

}  // namespace

void setupClientCallbacks(const std::shared_ptr<Client>& client, const std::string& id)
{
    // Tracks are added only when the description has video, and the audio track comes with it.
    if (sdpSession.hasVideo()) {
        const auto videoSection = sdpSession.videoSection();
        // value() throws std::bad_optional_access if hasVideo is true but no video section is
        // returned.
        addVideoTrack(client, videoSection.value(), 42, "video-stream", "stream0", trackOpened(client, id, true));
        addAudioTrack(client, 111, 2, "audio-stream", "stream0", trackOpened(client, id, false));
    }
    addViewerDataChannels(client, id);
}
