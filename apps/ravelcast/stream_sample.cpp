// The program's sample handler: from the pump to every ready viewer.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "client_registry.h"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/track.hpp"
#include "stream_manager.h"
#include "streamer_globals.h"
#include "tarvex/logger.h"

using tarvex::level;
using tarvex::Logger;

// Moves the sender's RTP timestamp to the sample's time and asks for a sender report once more
// than a second of timestamps has passed since the last one.
void stampSample(rtc::RtcpSrReporter& sender, std::uint64_t sampleTime)
{
    auto& config = *sender.rtpConfig;
    // sampleTime is in microseconds: 2500000 becomes 2.5 s, converted to ticks of the track's
    // clock and added to its start.
    config.timestamp = config.startTimestamp + config.secondsToTimestamp(static_cast<double>(sampleTime) / 1000000.0);
    // Unsigned 32-bit subtraction stays right when the timestamp wraps past zero: 10 minus
    // 4294967290 gives 16.
    const std::uint32_t sinceReport = config.timestamp - sender.lastReportedTimestamp();
    if (config.timestampToSeconds(sinceReport) > 1.0)
        sender.setNeedsToReport();
}

void onStreamSample(Stream::StreamSourceType type, std::uint64_t sampleTime, rtc::binary& sample)
{
    const bool isVideo = type == Stream::StreamSourceType::Video;
    const char* typeText = isVideo ? "video" : "audio";
    std::vector<std::pair<std::string, std::shared_ptr<ClientTrackData>>> targets;

    // Targets are gathered inside the callback and sent to after it returns; its result, whether
    // any viewer is ready, decides between sending and the early return.
    const bool anyReady = streamManager.collectOrStop([&] {
        targets.reserve(clientRegistry.size());
        clientRegistry.forEach([&](const std::string& id, std::shared_ptr<Client> client) {
            if (client->getState() != Client::State::Ready)
                return;
            const auto& track = isVideo ? client->video : client->audio;
            if (track && *track)
                targets.emplace_back(id, *track);
        });
        return !targets.empty();
    });
    if (!anyReady) {
        ledState = 0;
        return;
    }
    // The LED flips on each sample while a viewer is ready, even on an empty sample, since the
    // toggle comes before the empty check.
    ledState = ledState.load() == 0 ? 1 : 0;
    if (sample.empty())
        return;  // a source that has nothing yet

    for (const auto& [id, data] : targets) {
        stampSample(*data->sender, sampleTime);
        // The track reports a failed send by its result, the layer below by
        // an exception: the same line either way, and the next viewer.
        try {
            if (!data->track->send(sample.data(), sample.size()))
                Logger::log(level::err, "Failed to send %s sample to client %s: %s", typeText, id.c_str(),
                            "track not open");
        } catch (const std::exception& e) {
            Logger::log(level::err, "Failed to send %s sample to client %s: %s", typeText, id.c_str(), e.what());
        }
    }
}
