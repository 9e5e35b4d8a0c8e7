#include "impl/ice_transport.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "impl/glib_loop.hpp"
#include "impl/log.hpp"

namespace rtc::impl {
namespace {

// One ICE server's name being resolved by GLib's resolver threads; the answer
// comes back on the loop thread.
struct IceServerLookup {
    std::weak_ptr<IceTransport> transport;
    std::size_t index;
};

// ---- Agent signal trampolines --------------------------------------------

void onGatheringDoneSignal(NiceAgent*, guint, gpointer data)
{
    if (auto events = static_cast<IceTransport::AgentHandle*>(data)->events.lock())
        events->onGatheringDone();
}

void onComponentStateSignal(NiceAgent*, guint, guint, guint state, gpointer data)
{
    if (auto events = static_cast<IceTransport::AgentHandle*>(data)->events.lock())
        events->onComponentState(state);
}

void onReceiveData(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data)
{
    if (auto events = static_cast<IceTransport::AgentHandle*>(data)->events.lock())
        events->onReceived(buffer, length);
}

}  // namespace

IceTransport::IceTransport(Configuration config, std::weak_ptr<Events> events) : m_config(std::move(config))
{
    m_handle = new AgentHandle{std::move(events)};
    // Consent freshness (RFC 7675): a viewer that goes away without closing
    // is noticed within about 30 s.
    m_agent = nice_agent_new_full(loopContext(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    g_object_set(m_agent, "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, "stun-initial-timeout", 200,
                 "stun-max-retransmissions", 4, nullptr);
    if (m_config.iceTransportPolicy == TransportPolicy::Relay)
        g_object_set(m_agent, "force-relay", TRUE, nullptr);
    m_stream = nice_agent_add_stream(m_agent, 1);
    nice_agent_set_stream_name(m_agent, m_stream, "application");
    if (m_config.portRangeBegin > 0 && m_config.portRangeEnd >= m_config.portRangeBegin)
        nice_agent_set_port_range(m_agent, m_stream, 1, m_config.portRangeBegin, m_config.portRangeEnd);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(m_agent, m_stream, &ufrag, &pwd);
    m_ufrag = ufrag ? ufrag : "";
    m_pwd = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    g_signal_connect(m_agent, "candidate-gathering-done", G_CALLBACK(onGatheringDoneSignal), m_handle);
    g_signal_connect(m_agent, "component-state-changed", G_CALLBACK(onComponentStateSignal), m_handle);
    nice_agent_attach_recv(m_agent, m_stream, 1, loopContext(), onReceiveData, m_handle);
}

// Names are resolved off every thread that connections share (a slow name
// server delays only this connection's gathering), each to all its
// addresses, IPv6 included.
void IceTransport::resolveServersAndGather()
{
    if (m_stopped)
        return;
    m_serverAddresses.assign(m_config.iceServers.size(), {});
    m_lookupsLeft = m_config.iceServers.size();
    if (m_lookupsLeft == 0) {
        useServersAndGather();
        return;
    }
    GResolver* resolver = g_resolver_get_default();  // answers on this thread's (the loop's) context
    for (std::size_t i = 0; i < m_config.iceServers.size(); ++i)
        g_resolver_lookup_by_name_async(
            resolver, m_config.iceServers[i].hostname.c_str(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<IceServerLookup> lookup(static_cast<IceServerLookup*>(data));
                GError* error = nullptr;
                GList* list = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
                std::vector<std::string> addresses;
                for (GList* i = list; i; i = i->next) {
                    gchar* text = g_inet_address_to_string(G_INET_ADDRESS(i->data));
                    addresses.emplace_back(text);
                    g_free(text);
                }
                g_resolver_free_addresses(list);
                if (error)
                    g_error_free(error);
                if (auto transport = lookup->transport.lock())
                    transport->serverResolved(lookup->index, std::move(addresses));
            },
            new IceServerLookup{weak_from_this(), i});
    g_object_unref(resolver);
}

void IceTransport::serverResolved(std::size_t index, std::vector<std::string> addresses)
{
    if (addresses.empty())
        log(LogLevel::Warning, "Cannot resolve ICE server %s", m_config.iceServers[index].hostname.c_str());
    m_serverAddresses[index] = std::move(addresses);
    if (--m_lookupsLeft == 0 && !m_stopped)
        useServersAndGather();
}

void IceTransport::useServersAndGather()
{
    std::shared_lock lock(m_agentMutex);
    if (!m_agent)
        return;
    bool stunSet = false;
    for (std::size_t i = 0; i < m_config.iceServers.size(); ++i) {
        const auto& server = m_config.iceServers[i];
        auto addresses = m_serverAddresses[i];
        if (server.type == IceServer::Type::Stun) {
            // libnice asks one STUN server: the first that resolved, by
            // an IPv4 address where it has one.
            if (stunSet || addresses.empty())
                continue;
            std::stable_partition(addresses.begin(), addresses.end(),
                                  [](const std::string& a) { return a.find(':') == std::string::npos; });
            g_object_set(m_agent, "stun-server", addresses.front().c_str(), "stun-server-port", unsigned(server.port),
                         nullptr);
            stunSet = true;
            continue;
        }
        const auto type = server.relayType == IceServer::RelayType::TurnUdp   ? NICE_RELAY_TYPE_TURN_UDP
                          : server.relayType == IceServer::RelayType::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                              : NICE_RELAY_TYPE_TURN_TLS;
        for (const auto& address : addresses)
            nice_agent_set_relay_info(m_agent, m_stream, 1, address.c_str(), server.port, server.username.c_str(),
                                      server.password.c_str(), type);
    }
    if (!nice_agent_gather_candidates(m_agent, m_stream))
        log(LogLevel::Error, "ICE gathering failed to start");
}

std::optional<std::vector<std::string>> IceTransport::localCandidates()
{
    std::vector<std::string> candidates;
    std::shared_lock lock(m_agentMutex);
    if (!m_agent)
        return std::nullopt;
    GSList* list = nice_agent_get_local_candidates(m_agent, m_stream, 1);
    for (GSList* i = list; i; i = i->next) {
        gchar* line = nice_agent_generate_local_candidate_sdp(m_agent, static_cast<NiceCandidate*>(i->data));
        std::string text = line ? line : "";
        g_free(line);
        if (text.rfind("a=", 0) == 0)
            text = text.substr(2);
        if (!text.empty())
            candidates.push_back(text);
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return candidates;
}

void IceTransport::setRemote(const std::string& ufrag, const std::string& pwd,
                             const std::vector<std::string>& candidates)
{
    std::shared_lock lock(m_agentMutex);
    if (!m_agent)
        return;
    nice_agent_set_remote_credentials(m_agent, m_stream, ufrag.c_str(), pwd.c_str());
    GSList* list = nullptr;
    for (const auto& text : candidates) {
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(m_agent, m_stream, ("a=" + text).c_str());
        if (!c)
            continue;
        if (c->component_id == 1 && c->transport == NICE_CANDIDATE_TRANSPORT_UDP)
            list = g_slist_append(list, c);
        else
            nice_candidate_free(c);
    }
    // No candidates is fine: checks from the peer make peer-reflexive ones.
    if (list)
        nice_agent_set_remote_candidates(m_agent, m_stream, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

bool IceTransport::send(const byte* data, std::size_t size)
{
    std::shared_lock lock(m_agentMutex);
    if (!m_agent)
        return false;
    return nice_agent_send(m_agent, m_stream, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data)) >= 0;
}

void IceTransport::send(const std::vector<binary>& datagrams)
{
    std::shared_lock lock(m_agentMutex);
    if (!m_agent)
        return;
    for (const auto& d : datagrams)
        nice_agent_send(m_agent, m_stream, 1, static_cast<guint>(d.size()), reinterpret_cast<const gchar*>(d.data()));
}

void IceTransport::close()
{
    NiceAgent* agent = nullptr;
    {
        std::unique_lock lock(m_agentMutex);
        agent = m_agent;
        m_agent = nullptr;
    }
    if (agent) {
        g_signal_handlers_disconnect_by_data(agent, m_handle);
        // Its sockets are still read, into nothing of this connection: the
        // TURN server's answers to the releases come in through them, and
        // without them the close would wait for its retransmissions to run
        // out (seconds).
        nice_agent_attach_recv(agent, m_stream, 1, loopContext(),
                               [](NiceAgent*, guint, guint, guint, gchar*, gpointer) {}, nullptr);
        // Closing releases the TURN allocations (refreshes with lifetime 0)
        // before the agent is freed; a plain unref would drop those releases
        // and leave each allocation on the server until it lapses. Removing
        // the stream first would start the same releases apart from the close,
        // which would then not wait for them.
        closeThenUnref(agent, [](gpointer a, GAsyncReadyCallback done, gpointer data) {
            nice_agent_close_async(NICE_AGENT(a), done, data);
        });
    }
    delete m_handle;
    m_handle = nullptr;
}

}  // namespace rtc::impl
