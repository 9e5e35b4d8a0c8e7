#pragma once
// Our offering side of data channel tests against the aiortc viewer
// (tests/peers/datachannel_viewer.py): a signalling server on 10.77.0.1:8090,
// one peer connection per viewer request with the channels a test asks for,
// and a log of what the connections reported, with bounded waits.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.h"
#include "rtc/rtc.hpp"
#include "viewer_lab.h"

namespace viewerlab {

// Byte i is i % 251: the viewer sends and recognises the same content.
inline rtc::binary pattern(std::size_t size)
{
    rtc::binary out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::byte>(i % 251);
    return out;
}

// What the connections reported. The connections' callbacks hold it, not the
// lab: a callback may still run after the lab has closed its connection.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;

    void record(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
};

class DataChannelLab {
public:
    using Channels = std::vector<std::pair<std::string, rtc::DataChannelInit>>;
    // Runs on a callback thread when a channel of the current connection
    // opens, and only while the lab is there: it may use the test's locals.
    using OpenHandler = std::function<void(const std::string& label, const std::shared_ptr<rtc::DataChannel>&)>;

    DataChannelLab(Channels channels, OpenHandler onOpen = nullptr)
        : m_channels(std::move(channels)), m_onOpen(std::make_shared<OpenGate>())
    {
        m_onOpen->handler = std::move(onOpen);
        makeVeth();
        rtc::WebSocketServerConfiguration config;
        config.port = 8090;
        config.bindAddress = "0.0.0.0";
        config.maxMessageSize = 1024 * 1024;
        m_server = std::make_unique<rtc::WebSocketServer>(config);
        m_server->onClient([this](std::shared_ptr<rtc::WebSocket> ws) {
            std::weak_ptr<rtc::WebSocket> weak = ws;
            ws->onMessage([this, weak](rtc::message_variant m) {
                const auto message = nlohmann::json::parse(std::get<std::string>(m));
                if (message["type"] == "request")
                    connect(weak, message["id"]);
                else if (message["type"] == "answer")
                    answer(message["sdp"]);
            });
            std::lock_guard lock(m_mutex);
            m_sockets.push_back(ws);
        });
    }

    ~DataChannelLab()
    {
        {
            // Waits for a handler under way (a test that gave up waiting
            // returns while a channel may still open).
            std::lock_guard lock(m_onOpen->mutex);
            m_onOpen->handler = nullptr;
        }
        m_server->stop();
        std::lock_guard lock(m_mutex);
        if (m_pc)
            m_pc->close();
    }

    // The viewer with its options ("cycles=3", "burst=1000", ...).
    std::unique_ptr<testsupport::PeerProcess> startViewer(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{"unshare", "--net", "--", "/usr/bin/python3",
                                      std::string(TARVEX_TEST_SOURCE_DIR) + "/peers/datachannel_viewer.py",
                                      "ws://10.77.0.1:8090/connect?name=GSdev&partnerName=dev", "10.77.0.2"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto viewer = std::make_unique<testsupport::PeerProcess>(argv);
        moveVethInto(viewer->pid());
        return viewer;
    }

    void record(std::string event) { m_journal->record(std::move(event)); }
    // For callbacks that may outlive the lab (a channel's own events).
    std::shared_ptr<Journal> journal() const { return m_journal; }

    // Waits until `pred(events)` holds.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_journal->mutex);
        return m_journal->changed.wait_for(lock, timeout, [&] { return pred(m_journal->events); });
    }

    bool waitFor(const std::string& event, std::chrono::milliseconds timeout)
    {
        return waitUntil([&](const auto& events) { return count(events, event) > 0; }, timeout);
    }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_journal->mutex);
        return m_journal->events;
    }

    static std::size_t count(const std::vector<std::string>& events, const std::string& event)
    {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }

    std::shared_ptr<rtc::PeerConnection> current() const
    {
        std::lock_guard lock(m_mutex);
        return m_pc;
    }

    rtc::Configuration config;

private:
    // A new viewer request replaces the previous connection.
    void connect(std::weak_ptr<rtc::WebSocket> socket, const std::string& id)
    {
        auto pc = std::make_shared<rtc::PeerConnection>(config);
        pc->onStateChange([journal = m_journal](rtc::PeerConnection::State s) {
            std::ostringstream text;
            text << "state " << s;
            journal->record(text.str());
        });
        std::weak_ptr<rtc::PeerConnection> weakPc = pc;
        pc->onGatheringStateChange([weakPc, socket, id](rtc::PeerConnection::GatheringState s) {
            auto p = weakPc.lock();
            auto ws = socket.lock();
            if (s != rtc::PeerConnection::GatheringState::Complete || !p || !ws)
                return;
            const auto offer = p->localDescription();
            ws->send(nlohmann::json{{"id", id}, {"type", "offer"}, {"sdp", std::string(*offer)}}.dump());
        });
        std::vector<std::shared_ptr<rtc::DataChannel>> made;
        for (const auto& [label, init] : m_channels) {
            auto channel = pc->createDataChannel(label, init);
            std::weak_ptr<rtc::DataChannel> weak = channel;
            const std::string name = label;
            channel->onOpen([journal = m_journal, onOpen = m_onOpen, weak, name] {
                journal->record(name + " open");
                std::lock_guard lock(onOpen->mutex);
                if (auto c = weak.lock(); c && onOpen->handler)
                    onOpen->handler(name, c);
            });
            channel->onMessage(
                [journal = m_journal, name](rtc::binary b) {
                    journal->record(name + " binary " + std::to_string(b.size()) +
                                    (b == pattern(b.size()) ? " pattern" : " other"));
                },
                [journal = m_journal, name](std::string s) { journal->record(name + " text " + s); });
            made.push_back(channel);
        }
        pc->setLocalDescription();
        std::shared_ptr<rtc::PeerConnection> previous;
        {
            std::lock_guard lock(m_mutex);
            previous = std::move(m_pc);
            m_pc = pc;
            m_made = std::move(made);
        }
        if (previous)
            previous->close();
    }

    void answer(const std::string& sdp)
    {
        auto pc = current();
        if (pc)
            pc->setRemoteDescription(rtc::Description(sdp, "answer"));
    }

    struct OpenGate {
        std::mutex mutex;
        OpenHandler handler;
    };

    const Channels m_channels;
    const std::shared_ptr<OpenGate> m_onOpen;
    std::unique_ptr<rtc::WebSocketServer> m_server;
    mutable std::mutex m_mutex;
    const std::shared_ptr<Journal> m_journal = std::make_shared<Journal>();
    std::vector<std::shared_ptr<rtc::WebSocket>> m_sockets;
    std::shared_ptr<rtc::PeerConnection> m_pc;
    std::vector<std::shared_ptr<rtc::DataChannel>> m_made;
};

}  // namespace viewerlab
