#include "data_channels.h"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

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

// A JSON number or boolean as a signed 32-bit value; empty when it does not
// fit (a float cast out of range is undefined) or is not a number.
std::optional<std::int32_t> toInt32(const nlohmann::json& value)
{
    using limits = std::numeric_limits<std::int32_t>;
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(limits::max()))
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < limits::min() || v > limits::max())
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        if (!std::isfinite(v) || v < limits::min() || v > limits::max())
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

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
    auto channel = client->peerConnection()->createDataChannel(label, init);
    channel->onOpen(std::move(onOpen));
    channel->onMessage(std::move(onBinary), std::move(onText));
    client->dataChannels.emplace(label, channel);
}

void handleBitrateMessage(const std::string& id, const std::string& text)
{
    Logger::log(level::debug, kMessageLine, "onMessage", id.c_str(), text.c_str());
    nlohmann::json report;
    try {
        report = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        Logger::log(level::err, "Bad bitrate report from '%s': %s", id.c_str(), e.what());
        return;
    }
    if (!report.is_object() || !report.contains("available") || !report.contains("incoming")) {
        Logger::log(level::err, "json missing 'available' or 'incoming'");
        return;
    }
    const auto available = toInt32(report["available"]);
    const auto incoming = toInt32(report["incoming"]);
    if (!available || !incoming) {
        Logger::log(level::err, "json missing 'available' or 'incoming'");
        return;
    }
    AdaptiveBitrateController::BitrateInfoData data{1, *available, *incoming};
    bitrateController.addBitrate(AdaptiveBitrateController::BitrateInfo(data));
}

void addViewerDataChannels(const std::shared_ptr<Client>& client, const std::string& id)
{
    auto opened = [id] { Logger::log(level::debug, "DataChannel: %s from '%s'", "onOpen", id.c_str()); };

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
            Logger::log(level::debug, kMessageLine, "onMessage", id.c_str(), asText(data).c_str());
        },
        [id](rtc::string text) { handleBitrateMessage(id, text); });
}
