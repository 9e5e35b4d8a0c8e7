#include "relay_server.h"

#include <mutex>
#include <variant>
#include <unordered_map>

#include "relay_path.h"
#include "relay_socket_registry.h"
#include "run_flag.h"
#include "streamer_globals.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;
using namespace std::chrono_literals;

namespace {

// Every socket the server handed over, registered or not, until it closes:
// dropping the last reference would close it, and the relay closes no socket
// for its path or name. The server hands over only open sockets, and its
// closed event follows the hand-over on the socket's queue, so each one
// leaves through its onClosed.
class AcceptedSockets {
public:
    void add(const std::shared_ptr<rtc::WebSocket>& socket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets[socket.get()] = socket;
    }

    void remove(const rtc::WebSocket* socket)
    {
        std::shared_ptr<rtc::WebSocket> removed;
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_sockets.find(socket);
        if (it == m_sockets.end())
            return;
        removed = std::move(it->second);
        m_sockets.erase(it);
    }

private:
    std::mutex m_mutex;
    std::unordered_map<const rtc::WebSocket*, std::shared_ptr<rtc::WebSocket>> m_sockets;
};

// Never destroyed: the layer's threads may still close sockets while the
// process exits.
AcceptedSockets& acceptedSockets()
{
    static auto* sockets = new AcceptedSockets;
    return *sockets;
}

}  // namespace

std::pair<std::string, std::string> parseRelayPath(const rtc::WebSocket& socket)
{
    const auto path = socket.path();
    if (!path) {
        Logger::log(level::err, "Socket without url path");
        return {};
    }
    const auto match = matchRelayPath(*path);
    if (!match) {
        Logger::log(level::err, "No matches found");
        return {};
    }
    Logger::log(level::info, "match: %s", path->c_str());
    Logger::log(level::info, "match: %s", match->name.c_str());
    Logger::log(level::info, "match: %s", match->partnerName.c_str());
    return {match->partnerName, match->name};
}

void relayMessage(const std::weak_ptr<rtc::WebSocket>& from, rtc::message_variant message)
{
    const auto socket = from.lock();
    if (!socket)
        return;
    Logger::log(level::info, "Message: %s", socket->path().value_or("").c_str());
    const auto [partnerName, name] = parseRelayPath(*socket);
    if (partnerName.empty()) {
        Logger::log(level::err, "Websocket arg 'partnerName' not found");
        return;
    }
    const auto partner = relaySocketRegistry.get(partnerName);
    const std::size_t size = std::visit([](const auto& m) { return m.size(); }, message);
    // A partner that does not read gets at most kRelayQueueLimit queued.
    if (!partner || !partner->isOpen() || partner->bufferedAmount() + size > kRelayQueueLimit ||
        !partner->send(std::move(message)))
        Logger::log(level::err, "Connection: %s not exist or not open", partnerName.c_str());
}

void setupWsServerCallbacks(const std::shared_ptr<rtc::WebSocketServer>& server)
{
    server->onClient([](std::shared_ptr<rtc::WebSocket> socket) {
        std::weak_ptr<rtc::WebSocket> weak = socket;
        socket->onOpen([weak] {
            const auto s = weak.lock();
            if (!s)
                return;
            Logger::log(level::info, "Address: %s", s->remoteAddress().value_or("").c_str());
            Logger::log(level::info, "Open: %s", s->path().value_or("").c_str());
            const auto [partnerName, name] = parseRelayPath(*s);
            if (name.empty()) {
                Logger::log(level::err, "Websocket arg 'name' not found");
                return;
            }
            relaySocketRegistry.set(name, s);
        });
        socket->onClosed([weak] {
            const auto s = weak.lock();
            if (!s)
                return;
            const auto [partnerName, name] = parseRelayPath(*s);
            if (name.empty())
                Logger::log(level::err, "Websocket arg 'name' not found");
            else
                // Only this socket: a socket that took the name over stays
                // reachable, and one it took the name from holds it again.
                relaySocketRegistry.remove(name, s.get());
            if (!name.empty())
                Logger::log(level::info, "Close: %s", s->path().value_or("").c_str());
            acceptedSockets().remove(s.get());
        });
        socket->onMessage([weak](rtc::message_variant message) { relayMessage(weak, std::move(message)); });
        // Kept until it closes; the handler returns without waiting for it.
        acceptedSockets().add(socket);
    });
}

std::shared_ptr<rtc::WebSocketServer> startRelayServer(rtc::WebSocketServerConfiguration configuration)
{
    configuration.connectionTimeout = kRelayOpenDeadline;
    auto server = std::make_shared<rtc::WebSocketServer>(configuration);
    setupWsServerCallbacks(server);
    return server;
}

void runRelayServer(const rtc::WebSocketServerConfiguration& configuration)
{
    std::string lastError;
    while (streamerRunning()) {
        std::shared_ptr<rtc::WebSocketServer> server;
        try {
            server = startRelayServer(configuration);
        } catch (const std::exception& e) {
            // Logged once per distinct failure, retried every second.
            if (lastError != e.what())
                Logger::log(level::err, "Relay server cannot start, retrying every second: %s", e.what());
            lastError = e.what();
            sleepWhileRunning(1s);
            continue;
        }
        lastError.clear();
        Logger::log(level::info, "Relay server listening on port %u", static_cast<unsigned>(server->port()));
        while (sleepWhileRunning(1s)) {
        }
        server->stop();
    }
}
