#pragma once
// The local signalling relay on port 8090: sockets connect with
// "/connect?name=N&partnerName=P"; every message a socket sends goes, as it
// is, to the open socket registered under its partner's name. The device's
// own local signalling client is one such socket, a viewer on the local
// network its partner.
//
// The new-client handler returns at once: a socket the server hands over is
// kept by the relay (registered or not) until it closes. The server hands
// over only sockets already open; a connection that has not finished its TLS
// handshake and upgrade request kRelayOpenDeadline after it was accepted is
// closed by the server itself (its connectionTimeout): a client that dawdles
// never reaches the handler. A server that cannot be made (port taken) is
// logged and tried again every second.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "rtc/websocket.hpp"
#include "rtc/websocketserver.hpp"

// (partner name, name); both empty when the path is missing or does not
// match, each case logged.
std::pair<std::string, std::string> parseRelayPath(const rtc::WebSocket& socket);

void setupWsServerCallbacks(const std::shared_ptr<rtc::WebSocketServer>& server);
// Message handler of a relay socket.
void relayMessage(const std::weak_ptr<rtc::WebSocket>& from, rtc::message_variant message);
constexpr std::chrono::seconds kRelayOpenDeadline{10};
// A server on `configuration` with kRelayOpenDeadline as its connection
// timeout and the relay's handlers; throws std::runtime_error when it cannot
// listen.
std::shared_ptr<rtc::WebSocketServer> startRelayServer(rtc::WebSocketServerConfiguration configuration);
// Bytes queued for a partner that does not read; further messages are dropped
// with the "not exist or not open" line.
constexpr std::size_t kRelayQueueLimit = 1024 * 1024;

// The relay task, until the run flag drops.
void runRelayServer(const rtc::WebSocketServerConfiguration& configuration);
