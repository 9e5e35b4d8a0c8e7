/*
 * Creates a viewer's data channels on its peer connection and routes what arrives: joystick bytes
 * go unchanged to rcOverrideClient, telemetry bytes to telemetryProxy, and bitrate text to the
 * parser and then bitrateController. addDataChannel records each channel in the client's
 * dataChannels under its label. The handlers built here capture only the id by value, never the
 * client.
 */
#include "data_channels.h"

#include "bitrate_report.h"
#include "client.h"
#include "rc_override_client.h"
#include "rtc/datachannel.hpp"
#include "rtc/peerconnection.hpp"
#include "streamer_globals.h"
#include "tarvex/adaptive_bitrate_controller.h"
#include "tarvex/logger.h"
#include "telemetry_proxy.h"

using tarvex::level;
using tarvex::Logger;

namespace {

constexpr const char* kMessageLine = "DataChannel: %s from '%s' -> %s";

// When the flight-link client is not set, the bytes are dropped without a log line.
void sendToFlightLink(const void* data, std::size_t size)
{
    if (rcOverrideClient)
        rcOverrideClient->send(data, static_cast<unsigned>(size));
}

void sendToTelemetry(const void* data, std::size_t size)
{
    if (telemetryProxy)
        telemetryProxy->sendTo(data, static_cast<unsigned>(size));
}

// A copy for logging only; printed with %s, it shows the text up to the first zero byte.
std::string asText(const rtc::binary& data)
{
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

void addDataChannel(const std::shared_ptr<Client>& client, const std::string& label, std::function<void()> onOpen,
                    std::function<void(rtc::binary)> onBinary, std::function<void(rtc::string)> onText)
{
    rtc::DataChannelInit init;
    init.reliability.unordered = true;
    init.reliability.maxRetransmits = 0;
    // Needs the client's peer connection to exist; it is dereferenced without a check.
    auto channel = client->peerConnection()->createDataChannel(label, init);
    channel->onOpen(std::move(onOpen));
    channel->onMessage(std::move(onBinary), std::move(onText));
    client->dataChannels.emplace(label, channel);
}

void handleBitrateMessage(const std::string& id, const std::string& text)
{
    Logger::log(level::debug, kMessageLine, "onMessage", id.c_str(), text.c_str());
    std::string error;
    // On failure the parser fills error, which is then logged at err level.
    if (const auto report = parseBitrateReport(text, error))
        bitrateController.addBitrate(*report);
    else
        Logger::log(level::err, "%s", error.c_str());
}

void addViewerDataChannels(const std::shared_ptr<Client>& client, const std::string& id)
{
    // The same open handler is copied into all three channels.
    auto opened = [id] { Logger::log(level::debug, "DataChannel: %s from '%s'", "onOpen", id.c_str()); };

    // Joystick messages are not logged; text and binary alike are forwarded raw.
    addDataChannel(
        client, "joystick", opened, [](rtc::binary data) { sendToFlightLink(data.data(), data.size()); },
        [](rtc::string text) { sendToFlightLink(text.data(), text.size()); });

    addDataChannel(
        client, "telemetry", opened,
        [id](rtc::binary data) {
            Logger::log(level::debug, kMessageLine, "onMessage", id.c_str(), asText(data).c_str());
            sendToTelemetry(data.data(), data.size());
        },
        [id](rtc::string text) {
            Logger::log(level::debug, kMessageLine, "onMessage", id.c_str(), text.c_str());
            sendToTelemetry(text.data(), text.size());
        });

    addDataChannel(
        client, "bitrate", opened,
        [id](rtc::binary data) {
            // Binary messages on this channel are only logged; reports are read from text only.
            Logger::log(level::debug, kMessageLine, "onMessage", id.c_str(), asText(data).c_str());
        },
        [id](rtc::string text) { handleBitrateMessage(id, text); });
}
