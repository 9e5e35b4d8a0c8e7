// The flight-link client's inputs from outside: datagrams from the server,
// the telemetry proxy and local ground stations through each listener's
// parser into the message handler, raw RC datagrams through their conversion
// into the handler, and the flight controller's bytes through the fan-out
// writer. The first byte picks the road; the client has no sockets and no
// serial bridge, so nothing leaves the process.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "brevlon_client.h"
#include "fan_out.h"
#include "quiet_logger.h"
#include "raw_rc_channels.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"

namespace {

struct World {
    World()
    {
        tarvex::Logger::_ilogger = std::make_unique<QuietLogger>();
        tarvex::Globals::m_threads_started = true;
        for (int i = 0; i < 3; ++i) {
            listeners[i] = std::make_unique<MavlinkParser>(static_cast<std::uint8_t>(i));
            const LinkSource source = i == 0 ? LinkSource::Server : i == 1 ? LinkSource::Proxy : LinkSource::Local;
            listeners[i]->setOnReadyCallback([this, source](mavlink_message_t* msg, mavlink_framing_t framing) {
                client.MavlinkHandler(msg, source, framing == MAVLINK_FRAMING_OK);
            });
        }
        fc_parser.setOnReadyCallback([this](mavlink_message_t* msg, mavlink_framing_t) { fan_out.send(*msg); });
    }

    BrevlonClient client;
    std::unique_ptr<MavlinkParser> listeners[3];
    RxTxCounter counter{2};
    FanOut fan_out{{}, counter};
    MavlinkParser fc_parser{3};
    RawRcOverrideBuilder raw_rc;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static World world;
    if (size < 1)
        return 0;
    const int length = static_cast<int>(size - 1);
    const std::uint8_t* bytes = data + 1;
    switch (data[0] % 5) {
    case 0:
    case 1:
    case 2: world.listeners[data[0] % 5]->parse(bytes, length); break;
    case 3: {
        mavlink_message_t msg;
        if (world.raw_rc.build(bytes, length, msg))
            world.client.MavlinkHandler(&msg, LinkSource::Joystick, true);
        break;
    }
    default: world.fc_parser.parse(bytes, length); break;
    }
    return 0;
}
