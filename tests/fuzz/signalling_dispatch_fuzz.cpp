// A viewer's signalling message through the whole dispatch, as the socket's
// message handler passes it on: parsed by parseSignallingText, then
// handleSignallingMessage on the program's main queue, whose worker catches
// what a task throws (a non-string "id", an SDP that does not parse). Any
// message ("ping", "request", "answer" for the viewer the registry holds or
// for one it does not, anything else) must leave the queue working, within a
// few seconds, and the registry as the message says.
//
// Input: one byte of flags, then the message text. Flag 1: the message came
// on the local (relay) path; flag 2: its signalling socket is gone by the
// time the task runs (else it exists, never opened, so a pong or an offer is
// refused by the socket, not sent anywhere).
//
// No packet leaves the process: both peer configurations force relayed
// candidates and name no TURN server, so a viewer's peer connection gathers
// nothing and an answer's candidates are never checked. The stream
// description lies under the fuzz root, which cannot exist, so clients have
// data channels and no media tracks.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "client_registry.h"
#include "dispatch_queue.h"
#include "fuzz_quiet_logger.h"
#include "hang_guard.h"
#include "rtc/rtc.hpp"
#include "signalling.h"
#include "signalling_message.h"
#include "streamer_globals.h"

namespace {

using namespace std::chrono_literals;

// The viewer whose request came before every input; its offer waits for an
// answer.
const std::string kKnownId = "viewer-1";

// Runs `task` on the main queue and waits until the queue has run it.
void runOnMainQueue(std::function<void()> task)
{
    mainQueue.post(std::move(task));
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    mainQueue.post([done] { done->set_value(); });
    const fuzzguard::HangGuard guard(10s);
    while (finished.wait_for(fuzzguard::kSlice) != std::future_status::ready) {
        if (guard.expired())
            __builtin_trap();  // a message held the main queue
    }
}

struct Lab {
    std::shared_ptr<rtc::WebSocket> socket = std::make_shared<rtc::WebSocket>();
    // The known viewer's client as prepared; an input that replaced it or
    // gave its peer connection an answer has it made again.
    std::weak_ptr<Client> known;

    Lab()
    {
        std::lock_guard lock(configMutex);
        localConfiguration.iceTransportPolicy = rtc::TransportPolicy::Relay;
        remoteConfiguration.iceTransportPolicy = rtc::TransportPolicy::Relay;
        localConfiguration.iceServers.clear();
        remoteConfiguration.iceServers.clear();
    }

    void prepareKnownViewer()
    {
        runOnMainQueue([this] {
            clientRegistry.remove(kKnownId);
            auto client = createClientConnection(socket, kKnownId, false);
            known = client;
            clientRegistry.insert(kKnownId, std::move(client));
        });
    }

    // Back to the registry every input starts from: the known viewer alone,
    // its offer unanswered.
    void restore()
    {
        std::vector<std::string> others;
        bool knownAsPrepared = false;
        clientRegistry.forEach([&](const std::string& id, std::shared_ptr<Client> client) {
            if (id != kKnownId)
                others.push_back(id);
            else
                knownAsPrepared = client == known.lock() && !client->peerConnection()->remoteDescription();
        });
        for (const auto& id : others)
            clientRegistry.remove(id);
        if (!knownAsPrepared)
            prepareKnownViewer();
    }
};

Lab& lab()
{
    static Lab* const instance = [] {
        auto* made = new Lab;
        made->prepareKnownViewer();
        // The clients go before the library's objects they use.
        std::atexit([] {
            std::vector<std::string> ids;
            clientRegistry.forEach([&](const std::string& id, std::shared_ptr<Client>) { ids.push_back(id); });
            for (const auto& id : ids)
                clientRegistry.remove(id);
        });
        return made;
    }();
    return *instance;
}

std::optional<std::string> stringMember(const nlohmann::json& message, const char* name)
{
    if (!message.is_object() || !message.contains(name) || !message.at(name).is_string())
        return std::nullopt;
    return message.at(name).get<std::string>();
}

bool registered(const std::string& id)
{
    bool found = false;
    clientRegistry.forEach([&](const std::string& entry, std::shared_ptr<Client>) { found = found || entry == id; });
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 256 * 1024)
        return 0;
    Lab& state = lab();
    const bool isLocal = data[0] & 1;
    const bool socketGone = data[0] & 2;
    std::string error;
    auto message = parseSignallingText(std::string(reinterpret_cast<const char*>(data + 1), size - 1), error);
    if (!message)
        return 0;  // the socket's handler logs it and posts nothing

    const auto id = stringMember(*message, "id");
    const auto type = stringMember(*message, "type");
    const std::size_t before = clientRegistry.size();
    std::weak_ptr<rtc::WebSocket> socket;
    if (!socketGone)
        socket = state.socket;
    runOnMainQueue([message = std::move(*message), socket, isLocal] {
        handleSignallingMessage(message, socket, isLocal);
    });

    // A request registers a client under its id, whatever the id's text;
    // nothing else adds a viewer, and only an answer may end one (its peer
    // connection failing removes it, on the main queue too).
    if (id && type == "request") {
        if (!registered(*id))
            __builtin_trap();
    } else if (type == "answer") {
        if (clientRegistry.size() > before)
            __builtin_trap();
    } else if (clientRegistry.size() != before || !registered(kKnownId)) {
        __builtin_trap();
    }
    state.restore();
    return 0;
}
