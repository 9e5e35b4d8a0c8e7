// The local relay as anyone on the local network reaches it: a real relay on
// a loopback port, and each input on a new TCP connection, as a client does
// it: the bytes up to the first empty line (the upgrade request) first, the
// rest (client frames; the seeds mask with a zero key, so their payloads
// read plainly) once the relay has answered; then the harness half-closes.
// A partner socket registered as "partner" reads what the relay forwards to
// it, so an input whose path names it as partner goes through the relay's
// send path too.
//
// Whatever the bytes: the relay closes the connection once the harness has
// finished it, the socket it handed over leaves the registry, the process's
// sockets and threads are as they were, and the partner stays open and
// registered for the next input.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_quiet_logger.h"
#include "loopback_peer.h"
#include "relay_server.h"
#include "relay_socket_registry.h"
#include "rtc/websocket.hpp"
#include "rtc/websocketserver.hpp"
#include "streamer_globals.h"

namespace {

// The relay answers a complete request on loopback within milliseconds.
constexpr std::chrono::milliseconds kAnswerWait{300};

struct Lab {
    // The lab is never destroyed: a server is stopped while the layer's io
    // thread runs, and this one is wanted until the process exits.
    std::shared_ptr<rtc::WebSocketServer> server;
    // Its client reads every message the relay forwards to it.
    std::shared_ptr<rtc::WebSocket> partner = std::make_shared<rtc::WebSocket>();
    std::shared_ptr<rtc::WebSocket> partnerOnRelay;  // the relay's end, as registered
    loopback::Census census;

    Lab()
    {
        rtc::WebSocketServerConfiguration config;
        config.port = 0;
        config.bindAddress = "127.0.0.1";
        server = startRelayServer(config);
        partner->open("ws://127.0.0.1:" + std::to_string(server->port()) + "/connect?name=partner&partnerName=fuzzer");
        if (!loopback::waitFor([this] { return partner->isOpen() && relaySocketRegistry.get("partner"); }))
            __builtin_trap();
        partnerOnRelay = relaySocketRegistry.get("partner");
        census = loopback::Census::now();
    }
};

Lab& lab()
{
    static Lab* const instance = new Lab;
    return *instance;
}

// Only the partner's entry, held by the partner: an input's socket took its
// name at most for as long as it was open.
bool onlyThePartnerRegistered(const std::shared_ptr<rtc::WebSocket>& partnerOnRelay)
{
    return relaySocketRegistry.size() == 1 && relaySocketRegistry.get("partner") == partnerOnRelay;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Lab& state = lab();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto requestEnd = input.find("\r\n\r\n");
    const std::size_t requestSize = requestEnd == std::string_view::npos ? size : requestEnd + 4;
    const int fd = loopback::connectTo(state.server->port());
    loopback::writeAll(fd, data, requestSize);
    std::string answer;
    // A request that announces a body is answered only once the body came,
    // which is what follows: after a while the rest goes without an answer.
    const auto answered = [](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; };
    if (requestSize < size) {
        loopback::readUntilEnd(fd, answer, answered, fuzzguard::WallBound(kAnswerWait));
        loopback::writeAll(fd, data + requestSize, size - requestSize);
    }
    ::shutdown(fd, SHUT_WR);
    if (!loopback::readUntilEnd(fd, answer))
        __builtin_trap();  // the relay holds a connection its client has finished
    ::close(fd);

    if (!loopback::waitFor([&] { return onlyThePartnerRegistered(state.partnerOnRelay); }))
        __builtin_trap();
    if (!loopback::waitFor([&] { return loopback::Census::now() == state.census; }))
        __builtin_trap();
    if (!state.partner->isOpen())
        __builtin_trap();
    return 0;
}
