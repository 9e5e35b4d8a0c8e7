#include "stream_manager.h"

#include <nlohmann/json.hpp>

#include "client.h"
#include "file_parser.h"
#include "rtp_stream_source.h"
#include "sdp_session.h"
#include "streamer_globals.h"
#include "tarvex/logger.h"

using tarvex::level;
using tarvex::Logger;

namespace {

// A JSON number or boolean as a port: integers keep their low 16 bits,
// floats are cut towards zero first.
std::uint16_t portOf(const nlohmann::json& value)
{
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!(v > -9.2e18 && v < 9.2e18))
            throw std::out_of_range("port out of range");
        return static_cast<std::uint16_t>(static_cast<std::int64_t>(v));
    }
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number())
        return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    return value.get<std::uint16_t>();  // throws the library's type error
}

}  // namespace

StreamManager::StreamManager(SdpSession& description) : m_description(description) {}

StreamManager::~StreamManager()
{
    // The pump calls back into this object: it must be done with it before
    // the handlers go. Letting go of the stream's handler waits for a sample
    // in hand; the stream itself stops when its last holder lets go of it.
    if (const auto stream = this->stream())
        stream->onSample(nullptr);
}

std::shared_ptr<Stream> StreamManager::createStream()
{
    if (!m_description.hasVideo()) {
        Logger::log(level::warn, "No video in SDP, cannot create stream");
        return nullptr;
    }
    try {
        const nlohmann::json description = m_description.description().value();
        const nlohmann::json videoSection = m_description.videoSection().value();
        const nlohmann::json connection = description.at("connection");
        const std::string address = connection.at("ip").get<std::string>();
        const std::uint16_t port = portOf(videoSection.at("port"));
        auto video = std::make_shared<RtpStreamSource>(address, port);
        auto audio = std::make_shared<OPUSFileParser>("", true, 50);
        auto stream = std::make_shared<Stream>(video, audio);
        stream->onSample([this](Stream::StreamSourceType type, std::uint64_t time, rtc::binary sample) {
            forwardSample(type, time, sample);
        });
        return stream;
    } catch (const std::exception& e) {
        Logger::log(level::err, "Failed to create stream: %s", e.what());
        return nullptr;
    }
}

void StreamManager::forwardSample(Stream::StreamSourceType type, std::uint64_t time, const rtc::binary& sample)
{
    for (const auto& handler : m_handlers) {
        rtc::binary copy = sample;
        handler(type, time, std::move(copy));
    }
}

void StreamManager::start()
{
    std::shared_ptr<Stream> stream = this->stream();
    if (!stream) {
        stream = createStream();
        if (!stream) {
            Logger::log(level::err, "Failed to create stream");
            return;
        }
        std::lock_guard lock(m_streamMutex);
        m_stream = stream;
    }
    if (stream->isRunning())
        return;
    stream->start();
    Logger::log(level::info, "Stream started");
}

void StreamManager::stop()
{
    std::shared_ptr<Stream> stream = this->stream();
    if (!stream || !stream->isRunning())
        return;
    stream->stop();
    Logger::log(level::info, "Stream stopped");
}

void StreamManager::addHandler(Handler handler)
{
    m_handlers.push_back(std::move(handler));
}

void StreamManager::clearHandlers()
{
    m_handlers.clear();
}

bool StreamManager::isRunning() const
{
    auto stream = this->stream();
    return stream && stream->isRunning();
}

std::shared_ptr<Stream> StreamManager::stream() const
{
    std::lock_guard lock(m_streamMutex);
    return m_stream;
}

void StreamManager::addToStream(const std::shared_ptr<Client>& client, bool video)
{
    bool ready;
    {
        std::lock_guard lock(m_readinessMutex);
        const Client::State state = client->getState();
        if (state == Client::State::Waiting)
            client->setState(video ? Client::State::WaitingForAudio : Client::State::WaitingForVideo);
        else if ((state == Client::State::WaitingForAudio && !video) ||
                 (state == Client::State::WaitingForVideo && video))
            client->setState(Client::State::Ready);
        ready = client->getState() == Client::State::Ready;
    }
    // Outside the readiness lock: the pump holds the stream's mutex while it
    // takes that lock, and start() takes the stream's mutex.
    if (ready)
        start();
}

bool StreamManager::collectOrStop(const std::function<bool()>& collect)
{
    std::lock_guard lock(m_readinessMutex);
    const bool any = collect();
    if (!any)
        stop();
    return any;
}

StreamManager streamManager(sdpSession);
