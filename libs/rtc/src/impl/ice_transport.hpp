#pragma once
// The ICE transport of a peer connection: one libnice agent with one stream
// of one component (everything bundled), its ICE servers resolved by name, its
// local candidates, and the release of its TURN allocations when it closes.
//
// Threads: the agent's signals, name resolution and close() run on the GLib
// loop thread; send() may be called from any thread (senders share the agent
// lock, close() takes it alone).

#include <nice/agent.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rtc/common.hpp"
#include "rtc/configuration.hpp"

namespace rtc::impl {

class IceTransport final : public std::enable_shared_from_this<IceTransport> {
public:
    // What the agent reports, on the loop thread, to its owner (kept alive
    // for the call).
    class Events {
    public:
        virtual void onGatheringDone() = 0;
        virtual void onComponentState(unsigned state) = 0;
        virtual void onReceived(const char* data, std::size_t size) = 0;

    protected:
        ~Events() = default;
    };

    // What the agent's signal handlers get: the owner may be gone.
    struct AgentHandle {
        std::weak_ptr<Events> events;
    };

    IceTransport(Configuration config, std::weak_ptr<Events> events);

    const std::string& ufrag() const { return m_ufrag; }
    const std::string& pwd() const { return m_pwd; }

    // Loop thread: resolves the ICE servers, then starts gathering.
    void resolveServersAndGather();
    // The local candidates (SDP attribute values); none once closed.
    std::optional<std::vector<std::string>> localCandidates();
    void setRemote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& candidates);

    bool send(const byte* data, std::size_t size);
    void send(const std::vector<binary>& datagrams);

    // Any thread: the connection closes, no gathering starts any more.
    void stop() { m_stopped = true; }
    // Loop thread: releases the TURN allocations and frees the agent.
    void close();

private:
    void serverResolved(std::size_t index, std::vector<std::string> addresses);
    void useServersAndGather();

    const Configuration m_config;
    std::atomic<bool> m_stopped{false};

    std::shared_mutex m_agentMutex;  // senders share, close() excludes
    NiceAgent* m_agent = nullptr;
    unsigned m_stream = 0;
    std::string m_ufrag, m_pwd;
    std::vector<std::vector<std::string>> m_serverAddresses;  // loop thread, per ICE server
    std::size_t m_lookupsLeft = 0;
    AgentHandle* m_handle = nullptr;
};

}  // namespace rtc::impl
