/*
 * Builds the signalling URLs and ICE servers from the settings, runs the WebSocket client tasks
 * and handles viewers' messages, keeping passwords and TURN credentials out of log lines.
 * refreshSignallingConfigOnce publishes the secrets to logsecrets, then the ICE servers and both
 * URLs under configMutex. runSignallingClient copies its URL under the same mutex for each attempt
 * and hands a fresh socket to runSignallingSession. Socket callbacks parse text on the socket's
 * thread and post each message to mainQueue, where handleSignallingMessage creates, replaces or
 * answers viewers in clientRegistry; sendLocalDescription later sends a viewer's offer back over
 * the socket its request came on.
 */
#include "signalling.h"

#include <sstream>
#include <thread>
#include <stdexcept>
#include <utility>

#include "client.h"
#include "client_registry.h"
#include "dispatch_queue.h"
#include "log_secrets.h"
#include "run_flag.h"
#include "signalling_message.h"
#include "streamer_globals.h"
#include "tarvex/globals.h"
#include "tarvex/local_settings.h"
#include "tarvex/logger.h"
#include "tarvex/server_settings.h"
#include "tarvex/shared_records.h"
#include "tarvex/url_parser.h"

using tarvex::Logger;
using tarvex::level;
using namespace std::chrono_literals;

namespace {

// A server that accepts the connection and never completes the handshake must
// not hold the client task forever.
constexpr auto kConnectDeadline = 10s;

std::string query(const std::string& login)
{
    // For login "cam1" this gives "name=cam1&partnerName=GScam1"; the login goes in unescaped.
    return "name=" + login + "&partnerName=GS" + login;
}

// Exception texts may quote the URL (the layer's "Invalid WebSocket URL: ...").
std::string withoutSecrets(const std::string& text, const std::string& url)
{
    // Every copy of the full URL in the text becomes its loggable form, then logsecrets::scrub
    // masks each published secret still present. The search resumes after the replacement, so the
    // masked copy is not searched again.
    std::string out = text;
    const std::string shown = loggableUrl(url);
    // A URL without a password comes back from loggableUrl unchanged, and the text is then only
    // scrubbed.
    if (!url.empty() && shown != url)
        for (auto pos = out.find(url); pos != std::string::npos; pos = out.find(url, pos + shown.size()))
            out.replace(pos, url.size(), shown);
    return logsecrets::scrub(out);
}

std::string passwordOf(const std::string& url)
{
    // Empty when the URL does not parse or names no password.
    const auto parsed = URLParser::parse_url(url);
    return parsed ? parsed->password : std::string();
}

// An ICE server URL as it may appear in a log line: the user information
// before its "@" ("turn:user:password@host") shows as "********". Without a
// scheme the layer knows, everything before the "@" is hidden: the mistake
// may be in the scheme.
std::string loggableIceUrl(const std::string& url)
{
    // Only the part before any "?" is searched, so an "@" in the query is not taken for the end of
    // the user information; without "?", find gives npos and the whole URL is searched. Example:
    // "turn:user:pw@host" gives "turn:********@host", and "foo:user:pw@host" gives
    // "********@host".
    const auto at = url.rfind('@', url.find('?'));
    if (at == std::string::npos)
        return url;
    std::size_t start = 0;
    // "turn:" does not match a "turns:" URL, since their fifth characters differ, so at most one
    // scheme applies.
    for (const char* scheme : {"stun:", "turn:", "turns:"})
        if (url.rfind(scheme, 0) == 0)
            start = std::char_traits<char>::length(scheme);
    if (url.compare(start, 2, "//") == 0)
        start += 2;
    // An "@" that comes before the end of the scheme and "//" leaves no user information to hide.
    if (at < start)
        return url;
    return url.substr(0, start) + logsecrets::kMask + url.substr(at);
}

// The layer's "Invalid ICE server URL: ..." quotes the URL: the user
// information written into it (which the settings' secrets do not hold) is
// masked, then every known secret.
std::string iceServerError(const std::exception& e, const std::string& url)
{
    // The same replace-then-scrub order as withoutSecrets, with the ICE form of the URL.
    std::string text = e.what();
    const std::string shown = loggableIceUrl(url);
    if (shown != url)
        for (auto pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos + shown.size()))
            text.replace(pos, url.size(), shown);
    return logsecrets::scrub(text);
}

template <typename T>
std::string streamed(const T& value)
{
    // Renders any value that has an operator<<, such as the gathering state in
    // sendLocalDescription's debug line.
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::string loggableUrl(const std::string& url)
{
    const auto scheme = url.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    // The user information ends at the last "@" before the path.
    const auto pathStart = url.find_first_of("/?#", authority);
    const auto authorityEnd = pathStart == std::string::npos ? url.size() : pathStart;
    const auto at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    // An "@" inside the scheme, or none at all, means there is no user information.
    if (at == std::string::npos || at < authority)
        return url;
    const auto colon = url.find(':', authority);
    // A user name with no ":" before the "@" carries no password and is shown as it stands.
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + logsecrets::kMask + url.substr(at);
}

std::string remoteSignallingUrlFor(const std::string& wsUrl, const std::string& login)
{
    // The parse only checks the setting: the result is the setting's text as written, followed by
    // the query.
    if (!URLParser::parse_url(wsUrl))
        return {};
    return wsUrl + "?" + query(login);
}

std::string localSignallingUrlFor(const std::string& wsUrl, const std::string& login)
{
    const auto url = URLParser::parse_url(wsUrl);
    if (!url)
        return {};
    // The setting's path, query and fragment give way to "/connect".
    return url->scheme + "://" + url->host + ":" + std::to_string(url->port) + "/connect?" + query(login);
}

std::vector<rtc::IceServer> iceServersFor(const ServerSettings& settings)
{
    std::vector<rtc::IceServer> servers;
    // A malformed entry is skipped with a line of its own: one typing error
    // must not keep the device off the server altogether.
    for (const auto& stun : settings.stunServers) {
        try {
            // The IceServer constructor parses the entry and throws on a URL it does not accept;
            // only that entry is skipped.
            servers.emplace_back(stun);
        } catch (const std::exception& e) {
            Logger::log(level::err, "Ignoring STUN server: %s", iceServerError(e, stun).c_str());
        }
    }
    for (const auto& turn : settings.turnServers) {
        try {
            rtc::IceServer server(turn.url);
            // These assignments replace any user name and password that the URL itself carried.
            server.username = turn.username;
            server.password = turn.credential;
            servers.push_back(std::move(server));
        } catch (const std::exception& e) {
            Logger::log(level::err, "Ignoring TURN server: %s", iceServerError(e, turn.url).c_str());
        }
    }
    return servers;
}

void refreshSignallingConfigOnce()
{
    try {
        // A throw from here or from the settings reads reaches the catch before configMutex is
        // taken, so the previous URLs and ICE servers stay published.
        tarvex::Globals::m_parameters.init();
        const ServerSettings server = tarvex::Globals::m_parameters.serverSettings();
        const LocalSettings local = tarvex::Globals::m_parameters.localSettings();

        std::vector<std::string> secrets{passwordOf(server.wsUrl), passwordOf(local.wsUrl)};
        for (const auto& turn : server.turnServers) {
            secrets.push_back(turn.username);
            secrets.push_back(turn.credential);
        }
        // Published before the ICE servers are built, so their error lines are scrubbed with this
        // pass's secrets.
        logsecrets::set(std::move(secrets));
        auto iceServers = iceServersFor(server);
        const std::string remote = remoteSignallingUrlFor(server.wsUrl, server.login);
        const std::string localUrl = localSignallingUrlFor(local.wsUrl, local.login);

        std::lock_guard<std::mutex> lock(configMutex);
        remoteConfiguration.iceServers = std::move(iceServers);
        tarvex::SharedExternalModule::updateIdStr(server.login.c_str());
        // Cleared before the check: a remote setting that does not parse leaves the URL empty, not
        // the last good one, while this pass's ICE servers and local URL stay published; the throw
        // below becomes the critical line.
        remoteSignallingUrl.clear();
        localSignallingUrl = localUrl;
        if (localUrl.empty())
            Logger::log(level::err, "Local WebSocket Url is empty or not matched: '%s'",
                        loggableUrl(local.wsUrl).c_str());
        if (remote.empty()) {
            Logger::log(level::err, "Remote WebSocket Url is empty or not matched: '%s'",
                        loggableUrl(server.wsUrl).c_str());
            throw std::runtime_error("Remote WebSocket Url not has value");
        }
        remoteSignallingUrl = remote;
    } catch (const std::exception& e) {
        Logger::log(level::critical, "Fetching settings error: '%s'", logsecrets::scrub(e.what()).c_str());
    }
    // Read back under the lock, so the debug lines show what the client tasks will use, whether or
    // not this pass succeeded.
    std::string remote, localUrl;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        remote = remoteSignallingUrl;
        localUrl = localSignallingUrl;
    }
    Logger::log(level::debug, "Remote WebSocket url: '%s'", loggableUrl(remote).c_str());
    Logger::log(level::debug, "Local WebSocket url: '%s'", loggableUrl(localUrl).c_str());
}

void refreshSignallingConfig()
{
    while (streamerRunning()) {
        refreshSignallingConfigOnce();
        sleepWhileRunning(5s);
    }
}

void runSignallingClient(const rtc::WebSocketConfiguration& configuration, bool isLocal)
{
    while (streamerRunning()) {
        std::string url;
        {
            std::lock_guard<std::mutex> lock(configMutex);
            // Copied for each attempt, so a URL changed by the refresh is used from the next
            // connection on.
            url = isLocal ? localSignallingUrl : remoteSignallingUrl;
        }
        try {
            // A new socket for each attempt, with its callbacks installed before
            // runSignallingSession opens it.
            auto socket = std::make_shared<rtc::WebSocket>(configuration);
            setupWsClientCallbacks(socket, isLocal);
            runSignallingSession(socket, url);
            // Also ends a socket that never finished its handshake before the deadline.
            socket->close();
        } catch (const std::exception& e) {
            // open() may throw with the URL in its text, hence withoutSecrets.
            Logger::log(level::err, isLocal ? "Local client WebSocket error: '%s'" : "Remote client WebSocket error: '%s'",
                        withoutSecrets(e.what(), url).c_str());
        }
        // A 1 s pause comes before every new attempt, after a failure too.
        sleepWhileRunning(1s);
    }
}

void runSignallingSession(const std::shared_ptr<rtc::WebSocket>& socket, const std::string& url)
{
    const std::string shown = loggableUrl(url);
    Logger::log(level::info, "URL is: '%s'", shown.c_str());
    socket->open(url);
    Logger::log(level::info, "Waiting for signaling to be connected...");
    // kConnectDeadline bounds only the handshake; a socket that opens may stay open for hours.
    const auto deadline = std::chrono::steady_clock::now() + kConnectDeadline;
    while (!socket->isOpen()) {
        // Each of these returns with the socket not open; the caller closes it and tries again.
        if (socket->isClosed() || !streamerRunning() || std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(100ms);
    }
    // The first heartbeat line comes at once, then one every 2 s.
    auto nextLine = std::chrono::steady_clock::now();
    while (socket->isOpen() && streamerRunning()) {
        if (std::chrono::steady_clock::now() >= nextLine) {
            Logger::log(level::debug, "WebSocket: '%s' is open", shown.c_str());
            nextLine += 2s;
        }
        // A closed socket is seen within a quarter of a second: soon enough
        // to reconnect, without waking ten times a second for hours.
        std::this_thread::sleep_for(250ms);
    }
    Logger::log(level::err, "WebSocket: '%s' is closed", shown.c_str());
}

void setupWsClientCallbacks(const std::shared_ptr<rtc::WebSocket>& socket, bool isLocal)
{
    // The callbacks are stored in the socket, so they hold it only weakly; a strong pointer would
    // keep the socket alive through its own callbacks.
    std::weak_ptr<rtc::WebSocket> weak = socket;
    socket->onOpen([] { Logger::log(level::info, "WebSocket: %s", "onOpen"); });
    socket->onClosed([] { Logger::log(level::warn, "WebSocket: %s", "onClosed"); });
    socket->onError([](const std::string& error) {
        Logger::log(level::err, "WebSocket: error: %s", logsecrets::scrub(error).c_str());
    });
    // Binary messages are ignored.
    socket->onMessage([](const rtc::binary&) {},
                      [weak, isLocal](const std::string& text) {
                          std::string error;
                          // Parsed on the socket's thread with parseSignallingText's depth limit;
                          // only parsed messages are queued.
                          auto parsed = parseSignallingText(text, error);
                          if (!parsed) {
                              Logger::log(level::err, "WebSocket: JSON parse error: %s", error.c_str());
                              return;
                          }
                          nlohmann::json message = std::move(*parsed);
                          Logger::log(level::debug, "WebSocket: %s", "onMessage");
                          // On mainQueue, messages are handled one at a time. The socket goes
                          // along weakly, so a message that outlives its socket is still handled,
                          // but nothing is sent back.
                          mainQueue.post([message = std::move(message), weak, isLocal] {
                              handleSignallingMessage(message, weak, isLocal);
                          });
                      });
}

void handleSignallingMessage(const nlohmann::json& message, const std::weak_ptr<rtc::WebSocket>& socket, bool isLocal)
{
    Logger::log(level::debug, "message: %s", message.dump(4).c_str());
    // get<std::string> below throws when "id" or "type" is present but is not a string.
    if (!message.is_object() || !message.contains("id") || !message.contains("type")) {
        Logger::log(level::warn, "message missing 'id' or 'type'");
        return;
    }
    const auto id = message.at("id").get<std::string>();
    const auto type = message.at("type").get<std::string>();

    if (type == "ping") {
        // A ping is answered by sending the same message back in compact form.
        if (auto ws = socket.lock()) {
            const std::string compact = message.dump();
            Logger::log(level::debug, "pong: %s\n", compact.c_str());
            ws->send(compact);
        }
    } else if (type == "request") {
        // A repeated request from the same id replaces the earlier viewer: the old client is
        // removed before the new one is inserted. The client gets the socket, so its offer goes
        // back the way the request came.
        clientRegistry.remove(id);
        auto client = createClientConnection(socket, id, isLocal);
        clientRegistry.insert(id, std::move(client));
    } else if (type == "answer") {
        if (!message.contains("sdp")) {
            Logger::log(level::warn, "message missing 'sdp' for answer");
            return;
        }
        // The description's type is the message's "type", which is always "answer" on this branch.
        const rtc::Description description(message.at("sdp").get<std::string>(), type);
        // An answer for an id with no registered viewer is only logged.
        if (!clientRegistry.setRemoteDescription(id, description))
            Logger::log(level::warn, "client id '%s' not found", id.c_str());
    } else {
        Logger::log(level::warn, "Unknown message type: %s", type.c_str());
    }
}

void sendLocalDescription(rtc::PeerConnection::GatheringState state,
                          const std::weak_ptr<rtc::PeerConnection>& peerConnection, const std::string& id,
                          const std::weak_ptr<rtc::WebSocket>& signalling)
{
    Logger::log(level::debug, "PeerConnection: %s -> '%s'", "onGatheringStateChange", streamed(state).c_str());
    // Earlier gathering states are only logged; the offer goes out once, after gathering has
    // finished.
    if (state != rtc::PeerConnection::GatheringState::Complete)
        return;
    // The peer connection or the socket may be gone by now; then nothing is sent.
    const auto pc = peerConnection.lock();
    if (!pc)
        return;
    const auto description = pc->localDescription();
    if (!description)
        return;
    // "type" is whatever the local description reports, such as "offer".
    const nlohmann::json message = {{"id", id}, {"sdp", std::string(*description)}, {"type", description->typeString()}};
    if (auto ws = signalling.lock())
        ws->send(message.dump());
}
