// The flight-link client's CRSF frame handler: bytes from the CRSF port
// through the parser into BrevlonClient::onCrsfFrame, which converts each
// frame to MAVLink and reads stick frames for the SIM-power request. Every
// frame is handed over as an exact-size copy, so reading past it is caught.
// The client has no sockets and no serial bridge: nothing leaves the process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "brevlon_client.h"
#include "quiet_logger.h"
#include "tarvex/globals.h"
#include "tarvex/logger.h"

namespace {

struct World {
    World()
    {
        tarvex::Logger::_ilogger = std::make_unique<QuietLogger>();
        tarvex::Globals::m_threads_started = true;
        parser.setOnReadyCallback([this](const crsf_header_s* frame) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
            std::vector<std::uint8_t> copy(bytes, bytes + frame->frame_size + 2);
            client.onCrsfFrame(reinterpret_cast<const crsf_header_s*>(copy.data()));
        });
    }

    BrevlonClient client;
    CrsfParser parser;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static World world;
    std::vector<std::uint8_t> copy(data, data + size);
    world.parser.parse(copy.data(), static_cast<int>(copy.size()));
    return 0;
}
