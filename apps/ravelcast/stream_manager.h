#pragma once
// Owns the one stream: makes it from the stream description when the first
// viewer becomes ready, starts it whenever a viewer becomes ready, passes
// each sample to the handlers, and stops it when a sample finds no ready
// viewer. A viewer becoming ready and the pump deciding to stop are
// serialised, so a viewer that becomes ready while the stream stops still
// gets media.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "stream.h"

class Client;
class SdpSession;
namespace rtc {
class RtcpSrReporter;
}

class StreamManager final {
public:
    using Handler = std::function<void(Stream::StreamSourceType, std::uint64_t, rtc::binary)>;

    explicit StreamManager(SdpSession& description);
    ~StreamManager();

    // Video from the RTP port the description names, audio from
    // /sample-<n>.opus; empty (logged) when the description does not allow.
    std::shared_ptr<Stream> createStream();
    void start();
    void stop();
    // Before any viewer can become ready; the pump reads the list unlocked.
    void addHandler(Handler handler);
    void clearHandlers();
    bool isRunning() const;
    // The stream held, or empty.
    std::shared_ptr<Stream> stream() const;

    // The readiness step of a viewer whose video (true) or audio track
    // opened; starts the stream once the viewer is Ready.
    void addToStream(const std::shared_ptr<Client>& client, bool video);

    // For the sample handler: runs `collect`, which gathers the ready
    // viewers, and stops the stream when it found none; both as one step
    // against addToStream(). Returns what `collect` returned.
    bool collectOrStop(const std::function<bool()>& collect);

private:
    void forwardSample(Stream::StreamSourceType type, std::uint64_t time, const rtc::binary& sample);

    mutable std::mutex m_streamMutex;
    std::shared_ptr<Stream> m_stream;
    SdpSession& m_description;
    std::vector<Handler> m_handlers;
    std::mutex m_readinessMutex;
};

// The program's sample handler: stamps the sample with each ready viewer's
// RTP time, asks for sender reports once a second, sends it, and stops the
// stream when no viewer is ready.
void onStreamSample(Stream::StreamSourceType type, std::uint64_t sampleTime, rtc::binary& sample);

// Sets the RTP time of `sender`'s track for a sample `sampleTime` µs into the
// stream, and has a sender report go with it when the last one is more than
// a second old.
void stampSample(rtc::RtcpSrReporter& sender, std::uint64_t sampleTime);
