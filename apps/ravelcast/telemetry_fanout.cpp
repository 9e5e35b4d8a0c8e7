// The telemetry proxy's receive handler: one datagram to every viewer.
#include <exception>

#include "client.h"
#include "client_registry.h"
#include "rtc/datachannel.hpp"
#include "streamer_globals.h"
#include "tarvex/logger.h"
#include "telemetry_proxy.h"

using tarvex::level;
using tarvex::Logger;

namespace {
// Telemetry waiting on one viewer's channel, at most. The channel is
// unordered without retransmission: a frame that cannot go now is worth
// less than the next one, and a viewer that stops reading must not make the
// streamer hold its telemetry without bound.
constexpr std::size_t kTelemetryBacklog = 64 * 1024;
}  // namespace

void telemetryOnRecvCallback(void* data, int length)
{
    if (length <= 0 || clientRegistry.empty())
        return;
    const auto* bytes = static_cast<const rtc::byte*>(data);
    clientRegistry.forEach([&](const std::string& id, std::shared_ptr<Client> client) {
        const auto found = client->dataChannels.find("telemetry");
        if (found == client->dataChannels.end() || !found->second->isOpen())
            return;
        if (found->second->bufferedAmount() + static_cast<std::size_t>(length) > kTelemetryBacklog)
            return;  // dropped, silently: at telemetry rates a line each would flood the log
        // One viewer's failure must not cost the others this datagram.
        try {
            found->second->send(bytes, static_cast<std::size_t>(length));
        } catch (const std::exception& e) {
            Logger::log(level::err, "Failed to send telemetry to client %s: %s", id.c_str(), e.what());
        }
    });
}
