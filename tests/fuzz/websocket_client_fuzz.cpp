// rtc::WebSocket against a hostile server: a listening socket of the harness
// on loopback takes the client's connection, reads its upgrade request and
// answers with the input (a handshake answer, then server frames), then
// half-closes. Every "$accept" in the input becomes the Sec-WebSocket-Accept
// value of the request's key, which changes with each connection, so the
// seeds reach the frames.
//
// Whatever the answer: the open event comes at most once and before any
// message, the closed event comes once the server has finished, the client
// then lets go of the connection, and the process's sockets and threads are as
// they were.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_quiet_logger.h"
#include "loopback_peer.h"
#include "rtc/websocket.hpp"

namespace {

// What the callbacks saw, shared with them: they may run after the input's
// socket is gone.
struct Events {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<bool> outOfOrder{false};
};

// RFC 6455 section 4.2.2: base64 of the SHA-1 of the key and the fixed GUID.
std::string acceptFor(const std::string& request)
{
    static const std::string field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    if (at == std::string::npos)
        __builtin_trap();  // the client always sends one
    const auto end = request.find("\r\n", at);
    const std::string key = request.substr(at + field.size(), end - at - field.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

std::string answerFrom(const std::uint8_t* data, std::size_t size, const std::string& accept)
{
    static const std::string token = "$accept";
    std::string answer(reinterpret_cast<const char*>(data), size);
    for (auto at = answer.find(token); at != std::string::npos; at = answer.find(token, at + accept.size()))
        answer.replace(at, token.size(), accept);
    return answer;
}

// One connection of a client to the harness's server, answered with
// `data`; returns once the client has let go of it.
void exchange(int listener, std::uint16_t port, const std::uint8_t* data, std::size_t size)
{
    auto events = std::make_shared<Events>();
    rtc::WebSocketConfiguration config;
    config.maxMessageSize = 1024;  // some inputs' messages are larger
    auto client = std::make_shared<rtc::WebSocket>(config);
    client->onOpen([events] {
        if (events->opened++ != 0 || events->closed != 0)
            events->outOfOrder = true;
    });
    client->onMessage([events](rtc::message_variant) {
        if (events->opened != 1 || events->closed != 0)
            events->outOfOrder = true;
    });
    client->onClosed([events] { ++events->closed; });
    client->open("ws://127.0.0.1:" + std::to_string(port) + "/fuzz");

    const int fd = loopback::acceptOne(listener);
    if (fd < 0)
        __builtin_trap();
    std::string request;
    loopback::readUntilEnd(fd, request, [](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; });
    const std::string answer = answerFrom(data, size, acceptFor(request));
    loopback::writeAll(fd, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    ::shutdown(fd, SHUT_WR);
    std::string fromClient;
    if (!loopback::readUntilEnd(fd, fromClient))
        __builtin_trap();  // the client holds a connection the server has finished
    ::close(fd);

    if (!loopback::waitFor([&] { return events->closed != 0; }))
        __builtin_trap();
    if (events->closed != 1 || events->outOfOrder || !client->isClosed())
        __builtin_trap();
}

struct Lab {
    std::uint16_t port = 0;
    int listener = loopback::listenOnLoopback(port);
    loopback::Census census;

    // The layer's io thread and its descriptors start with the first socket.
    Lab() : census((exchange(listener, port, reinterpret_cast<const std::uint8_t*>(""), 0), loopback::Census::now())) {}
};

Lab& lab()
{
    static Lab* const instance = new Lab;
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Lab& state = lab();
    exchange(state.listener, state.port, data, size);
    if (!loopback::waitFor([&] { return loopback::Census::now() == state.census; }))
        __builtin_trap();
    return 0;
}
