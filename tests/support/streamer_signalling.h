#pragma once
// The signalling a viewer of the streamer sees, reduced to "request" and
// "answer" on ws://0.0.0.0:8090, handled on the main queue as the program
// handles them. Header only: it stands on the streamer's own objects.

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.h"
#include "client_registry.h"
#include "dispatch_queue.h"
#include "rtc/rtc.hpp"
#include "streamer_globals.h"

namespace testsupport {

// The signalling a viewer sees, reduced to "request" and "answer", on the
// main queue as the program handles them.
struct Signalling {
    std::mutex mutex;
    // The viewers' sockets that are still open (held until they close).
    std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
    // Made last and so gone first: its end waits for a viewer being accepted,
    // which uses the members above.
    rtc::WebSocketServer server{[] {
        rtc::WebSocketServerConfiguration c;
        c.port = 8090;
        c.bindAddress = "0.0.0.0";
        return c;
    }()};

    Signalling()
    {
        server.onClient([this](std::shared_ptr<rtc::WebSocket> ws) {
            std::weak_ptr<rtc::WebSocket> weak = ws;
            ws->onMessage([weak](rtc::message_variant m) {
                if (!std::holds_alternative<std::string>(m))
                    return;
                const auto message = nlohmann::json::parse(std::get<std::string>(m));
                const std::string id = message.value("id", "");
                if (message["type"] == "request") {
                    mainQueue.post([weak, id] {
                        clientRegistry.remove(id);
                        clientRegistry.insert(id, createClientConnection(weak, id, false));
                    });
                } else if (message["type"] == "answer") {
                    const std::string sdp = message["sdp"];
                    mainQueue.post([id, sdp] { clientRegistry.setRemoteDescription(id, rtc::Description(sdp, "answer")); });
                }
            });
            std::lock_guard lock(mutex);
            // Viewers that have left take their sockets with them: a
            // thousand viewers must not look like a leak of the streamer.
            std::erase_if(sockets, [](const auto& socket) { return socket->isClosed(); });
            sockets.push_back(ws);
        });
    }
};

}  // namespace testsupport
