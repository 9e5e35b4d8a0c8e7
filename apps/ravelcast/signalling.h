#pragma once
// The two signalling paths: the device is a WebSocket client of the server
// (remote URL) and of its own local relay (local URL). A refresh task rebuilds
// both URLs and the remote ICE servers from the settings every 5 s; each
// client task connects, stays while the socket is open and connects again 1 s
// after it closes. Viewers' messages ("ping", "request", "answer") are handled
// one at a time on the main queue; the device's offer goes out once per viewer
// when ICE gathering is complete.
//
// Secrets: a URL is logged with its password as "********"; TURN credentials
// are never logged.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rtc/configuration.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/websocket.hpp"

struct ServerSettings;
struct LocalSettings;

// The remote URL: the setting as written, "?name=" L "&partnerName=GS" L;
// empty when the setting does not parse as a URL.
std::string remoteSignallingUrlFor(const std::string& wsUrl, const std::string& login);
// The local URL: scheme://host:port/connect?name=M&partnerName=GSM from the
// parsed setting (its path, query and anchor are dropped); empty when the
// setting does not parse.
std::string localSignallingUrlFor(const std::string& wsUrl, const std::string& login);
// STUN entries first, then TURN entries with their user name and password.
std::vector<rtc::IceServer> iceServersFor(const ServerSettings& settings);

// One pass of the refresh: reload the settings, rebuild the ICE servers of
// remoteConfiguration and both URLs under configMutex, publish the login as
// the device identifier.
void refreshSignallingConfigOnce();
// The refresh task: a pass every 5 s while the run flag is set.
void refreshSignallingConfig();

// A client task (remote or local URL), until the run flag drops.
void runSignallingClient(const rtc::WebSocketConfiguration& configuration, bool isLocal);
// Opens `socket` on `url`; returns once it is closed (or was never opened).
void runSignallingSession(const std::shared_ptr<rtc::WebSocket>& socket, const std::string& url);
void setupWsClientCallbacks(const std::shared_ptr<rtc::WebSocket>& socket, bool isLocal);

// One viewer message, on the main queue.
void handleSignallingMessage(const nlohmann::json& message, const std::weak_ptr<rtc::WebSocket>& socket, bool isLocal);

// Gathering-state handler of a viewer's peer connection (installed by
// setupPeerConnectionCallbacks): on Complete, sends {"id","sdp","type"} on
// the signalling socket the viewer's request came on, if both still exist.
void sendLocalDescription(rtc::PeerConnection::GatheringState state,
                          const std::weak_ptr<rtc::PeerConnection>& peerConnection, const std::string& id,
                          const std::weak_ptr<rtc::WebSocket>& signalling);

// The URL as it may appear in a log line: a password shows as "********".
std::string loggableUrl(const std::string& url);
