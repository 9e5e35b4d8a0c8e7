#include "impl/peer_connection_core.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <unordered_map>

#include "impl/certificate.hpp"
#include "impl/glib_loop.hpp"
#include "impl/log.hpp"
#include "impl/sctp_limits.hpp"
#include "rtc/rtp.hpp"
#include "rtc/testing.hpp"

namespace rtc::impl {
namespace {

using State = PeerConnection::State;

// ---- DTLS identity: one ECDSA P-256 certificate for the process ----------

struct DtlsIdentity {
    SSL_CTX* context = nullptr;
    std::string fingerprint;
};

// Never destroyed: the network thread may still be gathering or handshaking
// while the process exits and runs the destructors of other statics.
const DtlsIdentity& dtlsIdentity()
{
    static const DtlsIdentity& identity = *[] {
        auto* made = new DtlsIdentity;
        DtlsIdentity& id = *made;
        const auto certificate = makeSelfSignedCertificate("rtc");
        id.fingerprint = sha256Fingerprint(certificate.x509.get());

        SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
        SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx, certificate.x509.get());
        SSL_CTX_use_PrivateKey(ctx, certificate.key.get());
        // Any certificate: it is checked against the SDP fingerprint afterwards.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
        SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256");
        SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
        SSL_CTX_set_read_ahead(ctx, 1);
        id.context = ctx;
        return made;
    }();
    return identity;
}

// ---- A write BIO that keeps each DTLS datagram whole -------------------

BIO_METHOD* datagramOutMethod();

}  // namespace

int dtlsWrite(BIO* bio, const char* data, int size)
{
    auto* outbox = static_cast<std::vector<binary>*>(BIO_get_data(bio));
    if (size <= 0)
        return 0;
    const auto* begin = reinterpret_cast<const byte*>(data);
    outbox->emplace_back(begin, begin + size);
    return size;
}

namespace {

BIO_METHOD* datagramOutMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "rtc datagram out");
        BIO_meth_set_write(m, dtlsWrite);
        BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
            switch (cmd) {
            case BIO_CTRL_FLUSH:
            case BIO_CTRL_DGRAM_SET_CONNECTED:
                return 1;
            case BIO_CTRL_DGRAM_QUERY_MTU:
                return 1200;
            default:
                return 0;
            }
        });
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_set_destroy(m, [](BIO*) { return 1; });
        return m;
    }();
    return method;
}

// ---- SRTP and SCTP process-wide set-up ---------------------------------

void initSrtp()
{
    static const bool done = [] {
        srtp_init();
        return true;
    }();
    (void)done;
}

std::mutex g_sctpMutex;
std::unordered_map<std::uintptr_t, std::weak_ptr<PeerConnectionCore>> g_sctpCores;
std::uintptr_t g_nextToken = 1;

bool anySctpAssociation()
{
    std::lock_guard lock(g_sctpMutex);
    return !g_sctpCores.empty();
}

std::shared_ptr<PeerConnectionCore> coreOfToken(std::uintptr_t token)
{
    std::lock_guard lock(g_sctpMutex);
    auto it = g_sctpCores.find(token);
    return it == g_sctpCores.end() ? nullptr : it->second.lock();
}

void noteSctpActivity();

// A test's hook that may drop outgoing packets (rtc/testing.hpp).
class PacketDropHook {
public:
    void set(std::function<bool(const binary&)> hook)
    {
        std::lock_guard lock(m_mutex);
        m_set = static_cast<bool>(hook);
        m_hook = std::move(hook);
    }

    bool drops(const void* data, std::size_t length)
    {
        if (!m_set.load(std::memory_order_acquire))  // no copy and no lock per packet when no test drops any
            return false;
        const auto* bytes = static_cast<const byte*>(data);
        const binary packet(bytes, bytes + length);
        std::lock_guard lock(m_mutex);
        return m_hook && m_hook(packet);
    }

private:
    std::mutex m_mutex;
    std::function<bool(const binary&)> m_hook;
    std::atomic<bool> m_set{false};
};

PacketDropHook g_rtpDropHook;
PacketDropHook g_sctpDropHook;

int sctpOutput(void* address, void* buffer, size_t length, uint8_t, uint8_t)
{
    noteSctpActivity();
    if (g_sctpDropHook.drops(buffer, length))
        return 0;
    if (auto core = coreOfToken(reinterpret_cast<std::uintptr_t>(address)))
        core->sendDtlsApplicationData(buffer, length);
    return 0;
}

int sctpReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
                void* ulp)
{
    if (!data)
        return 1;
    const auto* begin = static_cast<const byte*>(data);
    binary copy(begin, begin + length);
    free(data);
    if (auto core = coreOfToken(reinterpret_cast<std::uintptr_t>(ulp))) {
        MessageAssembly::Piece piece;
        piece.stream = info.rcv_sid;
        piece.ppid = ntohl(info.rcv_ppid);
        piece.tsn = info.rcv_tsn;
        piece.unordered = (info.rcv_flags & SCTP_UNORDERED) != 0;
        piece.endOfRecord = (flags & MSG_EOR) != 0;
        piece.data = std::move(copy);
        core->onSctpData(std::move(piece), (flags & MSG_NOTIFICATION) != 0);
    }
    return 1;
}

// usrsctp without threads of its own: its timers run on the loop thread, like
// its input and every send, so no two of its calls for one association race.
// Its clock ticks every 10 ms while SCTP packets come or go (delayed
// acknowledgements after 200 ms and retransmissions want that), and for a
// second after the last one. An association that is quiet (a viewer with no
// telemetry, the usual case in a video stream) has at most its retransmission
// timer (at least a second) and heartbeats (30 s) running: 100 ms is fine
// enough for those, and spares a hundred wake-ups a second on the loop
// thread, which cost more than the media they sit beside on a virtual
// machine. Without associations, once a second: a process whose viewers have
// gone must not wake for nothing; the slow tick still finishes what closed
// associations leave behind.
constexpr unsigned kSctpBusyTickMs = 10;
constexpr unsigned kSctpQuietTickMs = 100;
constexpr unsigned kSctpIdleTickMs = 1000;
constexpr auto kSctpBusyAfterActivity = std::chrono::seconds(1);
std::mutex g_sctpClockMutex;
GSource* g_sctpClock = nullptr;
unsigned g_sctpClockInterval = 0;
std::chrono::steady_clock::time_point g_sctpLastTick;
// When an SCTP packet last came in or went out (steady clock ticks).
std::atomic<std::chrono::steady_clock::rep> g_sctpLastActivity{0};

bool anySctpAssociation();
bool sctpTick();

// Replaces the clock's source by one of `intervalMs`; g_sctpClockMutex held.
void setSctpClock(unsigned intervalMs)
{
    if (g_sctpClockInterval == intervalMs)
        return;
    if (g_sctpClock) {
        g_source_destroy(g_sctpClock);
        g_source_unref(g_sctpClock);
    }
    g_sctpClockInterval = intervalMs;
    g_sctpClock = startTimer(intervalMs, sctpTick);
}

// The interval the clock wants now.
unsigned wantedSctpTick()
{
    if (!anySctpAssociation())
        return kSctpIdleTickMs;
    const std::chrono::steady_clock::time_point last(
        std::chrono::steady_clock::duration(g_sctpLastActivity.load(std::memory_order_relaxed)));
    return std::chrono::steady_clock::now() - last < kSctpBusyAfterActivity ? kSctpBusyTickMs : kSctpQuietTickMs;
}

// An SCTP packet came in or goes out: the clock ticks fast from now on.
void noteSctpActivity()
{
    g_sctpLastActivity.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard lock(g_sctpClockMutex);
    setSctpClock(kSctpBusyTickMs);
}

bool sctpTick()
{
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_sctpLastTick);
    if (elapsed.count() > 0) {
        g_sctpLastTick += elapsed;
        usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
    }
    const unsigned wanted = wantedSctpTick();
    std::lock_guard lock(g_sctpClockMutex);
    if (wanted == g_sctpClockInterval)
        return true;
    setSctpClock(wanted);  // this source is destroyed in it
    return false;
}

void initSctp()
{
    static const bool done = [] {
        usrsctp_init_nothreads(0, sctpOutput, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_pr_enable(1);
        g_sctpLastTick = std::chrono::steady_clock::now();
        std::lock_guard lock(g_sctpClockMutex);
        setSctpClock(kSctpIdleTickMs);
        return true;
    }();
    (void)done;
}

// Data channel establishment protocol (RFC 8832) and payload ids (RFC 8831).
constexpr std::uint32_t kPpidControl = 50;
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;
constexpr std::uint8_t kDcepAck = 0x02;
constexpr std::uint8_t kDcepOpen = 0x03;
constexpr std::uint16_t kSctpPort = 5000;

// One ICE server's name being resolved by GLib's resolver threads; the answer
// comes back on the loop thread.
struct IceServerLookup {
    std::weak_ptr<PeerConnectionCore> core;
    std::size_t index;
};

void onIceServerResolved(GObject* resolver, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<IceServerLookup> lookup(static_cast<IceServerLookup*>(data));
    GError* error = nullptr;
    GList* list = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, &error);
    std::vector<std::string> addresses;
    for (GList* i = list; i; i = i->next) {
        gchar* text = g_inet_address_to_string(G_INET_ADDRESS(i->data));
        addresses.emplace_back(text);
        g_free(text);
    }
    g_resolver_free_addresses(list);
    if (error)
        g_error_free(error);
    if (auto core = lookup->core.lock())
        core->iceServerResolved(lookup->index, std::move(addresses));
}

}  // namespace

// ---- Agent signal trampolines --------------------------------------------

namespace {

void onGatheringDoneSignal(NiceAgent*, guint, gpointer data)
{
    if (auto core = static_cast<PeerConnectionCore::AgentHandle*>(data)->core.lock())
        core->onGatheringDone();
}

void onComponentStateSignal(NiceAgent*, guint, guint, guint state, gpointer data)
{
    if (auto core = static_cast<PeerConnectionCore::AgentHandle*>(data)->core.lock())
        core->onComponentState(state);
}

void onReceiveData(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data)
{
    if (auto core = static_cast<PeerConnectionCore::AgentHandle*>(data)->core.lock())
        core->onReceived(buffer, length);
}

}  // namespace

// ---- PeerConnectionCore --------------------------------------------------

PeerConnectionCore::PeerConnectionCore(Configuration config)
    : m_config(std::move(config)), m_queue(SerialQueue::create())
{
    initSrtp();
    initSctp();
}

PeerConnectionCore::~PeerConnectionCore()
{
    // teardown() ran on the loop thread before the last reference went.
    if (m_dtlsTimer) {
        g_source_destroy(m_dtlsTimer);
        g_source_unref(m_dtlsTimer);
    }
}

void PeerConnectionCore::init()
{
    m_handle = new AgentHandle{weak_from_this()};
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

void PeerConnectionCore::post(std::function<void()> task)
{
    m_queue->post([self = shared_from_this(), task = std::move(task)] {
        if (!self->m_userGone)
            task();
    });
}

void PeerConnectionCore::changeState(State state)
{
    const State previous = m_state.exchange(state);
    if (previous == state || previous == State::Closed) {
        if (previous == State::Closed)
            m_state = State::Closed;
        return;
    }
    std::ostringstream text;
    text << state;
    log(LogLevel::Info, "Changed state to %s", text.str().c_str());
    post([this, state] { stateCallback(state); });
}

void PeerConnectionCore::changeGathering(PeerConnection::GatheringState state)
{
    if (m_gathering.exchange(state) == state)
        return;
    post([this, state] { gatheringCallback(state); });
}

std::shared_ptr<TrackCore> PeerConnectionCore::addTrack(Description::Media description)
{
    std::lock_guard lock(m_mutex);
    if (m_offerMade)
        throw std::logic_error("Tracks must be added before the offer is made");
    auto track = std::make_shared<TrackCore>(weak_from_this(), std::make_shared<Description::Media>(std::move(description)));
    m_tracks.push_back(track);
    return track;
}

std::shared_ptr<DataChannelCore> PeerConnectionCore::createDataChannel(std::string label, DataChannelInit init)
{
    std::lock_guard lock(m_mutex);
    if (m_offerMade && m_channels.empty())
        throw std::logic_error("The first data channel must be created before the offer is made");
    if (init.id && *init.id >= kSctpStreams)
        throw std::invalid_argument("Data channel id " + std::to_string(*init.id) + " is beyond the " +
                                    std::to_string(kSctpStreams) + " streams of the association");
    auto channel = std::make_shared<DataChannelCore>(weak_from_this(), std::move(label), std::move(init));
    m_channels.push_back(channel);
    return channel;
}

void PeerConnectionCore::setLocalDescription()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_offerMade)
            return;
        m_offerMade = true;
        Description::LocalSession session{m_ufrag, m_pwd, dtlsIdentity().fingerprint, {}, !m_channels.empty(), {}, false};
        for (const auto& t : m_tracks)
            session.media.push_back(t->description);
        m_local = Description::makeOffer(session);
    }
    changeGathering(PeerConnection::GatheringState::InProgress);
    runOnLoop([self = shared_from_this()] { self->resolveIceServers(); });
}

// Names are resolved off every thread that connections share (a slow name
// server delays only this connection's gathering), each to all its
// addresses, IPv6 included.
void PeerConnectionCore::resolveIceServers()
{
    if (m_closing)
        return;
    m_serverAddresses.assign(m_config.iceServers.size(), {});
    m_lookupsLeft = m_config.iceServers.size();
    if (m_lookupsLeft == 0) {
        useIceServersAndGather();
        return;
    }
    GResolver* resolver = g_resolver_get_default();  // answers on this thread's (the loop's) context
    for (std::size_t i = 0; i < m_config.iceServers.size(); ++i)
        g_resolver_lookup_by_name_async(resolver, m_config.iceServers[i].hostname.c_str(), nullptr,
                                        onIceServerResolved, new IceServerLookup{weak_from_this(), i});
    g_object_unref(resolver);
}

void PeerConnectionCore::iceServerResolved(std::size_t index, std::vector<std::string> addresses)
{
    if (addresses.empty())
        log(LogLevel::Warning, "Cannot resolve ICE server %s", m_config.iceServers[index].hostname.c_str());
    m_serverAddresses[index] = std::move(addresses);
    if (--m_lookupsLeft == 0 && !m_closing)
        useIceServersAndGather();
}

void PeerConnectionCore::useIceServersAndGather()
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

void PeerConnectionCore::onGatheringDone()
{
    std::vector<std::string> candidates;
    {
        std::shared_lock lock(m_agentMutex);
        if (!m_agent)
            return;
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
    }
    {
        std::lock_guard lock(m_mutex);
        m_localCandidates = candidates;
        Description::LocalSession session{m_ufrag, m_pwd, dtlsIdentity().fingerprint, {}, !m_channels.empty(),
                                          candidates, true};
        for (const auto& t : m_tracks)
            session.media.push_back(t->description);
        m_local = Description::makeOffer(session);
    }
    log(LogLevel::Info, "ICE gathering complete with %zu candidates", candidates.size());
    changeGathering(PeerConnection::GatheringState::Complete);
}

std::optional<Description> PeerConnectionCore::localDescription() const
{
    std::lock_guard lock(m_mutex);
    return m_local;
}

std::optional<Description> PeerConnectionCore::remoteDescription() const
{
    std::lock_guard lock(m_mutex);
    return m_remote;
}

void PeerConnectionCore::setRemoteDescription(Description description)
{
    if (description.type() != Description::Type::Answer && description.type() != Description::Type::Pranswer &&
        description.type() != Description::Type::Unspec)
        throw std::invalid_argument("Only an answer can follow our offer");
    if (!description.iceUfrag() || !description.icePwd())
        throw std::invalid_argument("Remote description without ICE credentials");
    if (!description.fingerprint())
        throw std::invalid_argument("Remote description without DTLS fingerprint");
    {
        std::lock_guard lock(m_mutex);
        if (!m_offerMade)
            throw std::logic_error("setRemoteDescription before setLocalDescription");
        if (m_remote)
            throw std::logic_error("Remote description already set");
        m_remote = description;
        // The answerer picks the DTLS role; "active" (the usual answer) makes us the server.
        m_dtlsServer = description.setup().value_or("active") != "passive";
    }
    if (m_closing)
        return;
    changeState(State::Connecting);
    runOnLoop([self = shared_from_this(), description] {
        if (self->m_closing)
            return;
        self->startDtls();
        std::shared_lock lock(self->m_agentMutex);
        if (!self->m_agent)
            return;
        nice_agent_set_remote_credentials(self->m_agent, self->m_stream, description.iceUfrag()->c_str(),
                                          description.icePwd()->c_str());
        GSList* list = nullptr;
        for (const auto& text : description.candidates()) {
            NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(self->m_agent, self->m_stream, ("a=" + text).c_str());
            if (!c)
                continue;
            if (c->component_id == 1 && c->transport == NICE_CANDIDATE_TRANSPORT_UDP)
                list = g_slist_append(list, c);
            else
                nice_candidate_free(c);
        }
        // No candidates is fine: checks from the peer make peer-reflexive ones.
        if (list)
            nice_agent_set_remote_candidates(self->m_agent, self->m_stream, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    });
}

void PeerConnectionCore::onComponentState(unsigned state)
{
    log(LogLevel::Debug, "ICE component state %s",
        nice_component_state_to_string(static_cast<NiceComponentState>(state)));
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
        bool kick = false;
        {
            std::lock_guard lock(m_dtlsMutex);
            kick = !m_iceConnected && !m_dtlsServer;
            m_iceConnected = true;
        }
        if (kick)
            driveHandshake();
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
        // Consent lost after connecting, or no working pair at all.
        changeState(m_state == State::Connected ? State::Disconnected : State::Failed);
    }
}

// ---- DTLS ------------------------------------------------------------------

std::vector<binary> PeerConnectionCore::takeOutbox()
{
    std::vector<binary> out;
    out.swap(m_outbox);
    return out;
}

void PeerConnectionCore::sendDatagrams(std::vector<binary> datagrams)
{
    std::shared_lock lock(m_agentMutex);
    if (!m_agent)
        return;
    for (const auto& d : datagrams)
        nice_agent_send(m_agent, m_stream, 1, static_cast<guint>(d.size()), reinterpret_cast<const gchar*>(d.data()));
}

void PeerConnectionCore::startDtls()
{
    {
        std::lock_guard lock(m_dtlsMutex);
        if (m_ssl)
            return;
        m_ssl = SSL_new(dtlsIdentity().context);
        m_rbio = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(m_rbio, -1);
        BIO* wbio = BIO_new(datagramOutMethod());
        BIO_set_data(wbio, &m_outbox);
        SSL_set_bio(m_ssl, m_rbio, wbio);
        SSL_set_options(m_ssl, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(m_ssl, 1200);
        if (m_dtlsServer)
            SSL_set_accept_state(m_ssl);
        else
            SSL_set_connect_state(m_ssl);
    }
    // Retransmissions of lost handshake flights.
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    m_dtlsTimer = startTimer(50, [weak] {
        auto self = weak.lock();
        if (!self)
            return false;
        std::vector<binary> out;
        {
            std::lock_guard lock(self->m_dtlsMutex);
            if (!self->m_ssl || self->m_dtlsDone)
                return false;
            if (!self->m_iceConnected && !self->m_dtlsServer)
                return true;
            if (DTLSv1_handle_timeout(self->m_ssl) < 0) {
                log(LogLevel::Error, "DTLS handshake timed out");
                out = self->takeOutbox();
                self->m_dtlsDone = true;
                self->sendDatagrams(std::move(out));
                self->changeState(State::Failed);
                return false;
            }
            out = self->takeOutbox();
        }
        self->sendDatagrams(std::move(out));
        return true;
    });
}

void PeerConnectionCore::driveHandshake()
{
    bool done = false;
    bool failed = false;
    std::vector<binary> out;
    {
        std::lock_guard lock(m_dtlsMutex);
        if (!m_ssl || m_dtlsDone)
            return;
        const int r = SSL_do_handshake(m_ssl);
        if (r == 1) {
            done = true;
            m_dtlsDone = true;
        } else {
            const int error = SSL_get_error(m_ssl, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                char text[256];
                ERR_error_string_n(ERR_get_error(), text, sizeof text);
                log(LogLevel::Error, "DTLS handshake failed: %s", text);
                failed = true;
                m_dtlsDone = true;
            }
        }
        out = takeOutbox();
    }
    sendDatagrams(std::move(out));
    if (failed)
        changeState(State::Failed);
    else if (done)
        handshakeDone();
}

void PeerConnectionCore::handshakeDone()
{
    std::string fingerprint;
    bool server = true;
    {
        std::lock_guard lock(m_dtlsMutex);
        X509* peer = SSL_get1_peer_certificate(m_ssl);
        if (peer) {
            fingerprint = sha256Fingerprint(peer);
            X509_free(peer);
        }
        server = m_dtlsServer;
    }
    const auto remote = remoteDescription();
    if (!remote || fingerprint != remote->fingerprint().value_or("")) {
        log(LogLevel::Error, "DTLS peer certificate does not match the fingerprint");
        changeState(State::Failed);
        return;
    }
    if (!makeSrtp(server)) {
        changeState(State::Failed);
        return;
    }
    log(LogLevel::Info, "DTLS-SRTP connected");
    changeState(State::Connected);
    std::vector<std::shared_ptr<TrackCore>> tracks;
    {
        std::lock_guard lock(m_mutex);
        tracks = m_tracks;
    }
    for (auto& t : tracks)
        t->opened();
    if (remote->hasApplication())
        startSctp();
}

bool PeerConnectionCore::makeSrtp(bool weAreServer)
{
    SRTP_PROTECTION_PROFILE* profile = nullptr;
    std::vector<unsigned char> material;
    srtp_profile_t srtpProfile;
    std::size_t keyLength = 16, saltLength = 14;
    {
        std::lock_guard lock(m_dtlsMutex);
        profile = SSL_get_selected_srtp_profile(m_ssl);
        if (!profile) {
            log(LogLevel::Error, "No SRTP profile negotiated");
            return false;
        }
        if (profile->id == SRTP_AEAD_AES_128_GCM) {
            saltLength = 12;
            srtpProfile = srtp_profile_aead_aes_128_gcm;
        } else {
            srtpProfile = srtp_profile_aes128_cm_sha1_80;
        }
        material.resize(2 * (keyLength + saltLength));
        static const char label[] = "EXTRACTOR-dtls_srtp";
        if (SSL_export_keying_material(m_ssl, material.data(), material.size(), label, sizeof label - 1, nullptr, 0,
                                       0) != 1) {
            log(LogLevel::Error, "SRTP key export failed");
            return false;
        }
    }
    // client key | server key | client salt | server salt (RFC 5764 4.2)
    auto keyOf = [&](bool client) {
        std::vector<unsigned char> key(keyLength + saltLength);
        std::memcpy(key.data(), material.data() + (client ? 0 : keyLength), keyLength);
        std::memcpy(key.data() + keyLength, material.data() + 2 * keyLength + (client ? 0 : saltLength), saltLength);
        return key;
    };
    auto make = [&](std::vector<unsigned char>& key, bool outbound, srtp_t* session) {
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, srtpProfile);
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, srtpProfile);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = key.data();
        policy.window_size = 1024;
        policy.allow_repeat_tx = 1;  // retransmissions and repeated samples reuse sequence numbers
        return srtp_create(session, &policy) == srtp_err_status_ok;
    };
    auto ourKey = keyOf(!weAreServer);
    auto theirKey = keyOf(weAreServer);
    std::lock_guard lock(m_srtpMutex);
    return make(ourKey, true, &m_srtpOut) && make(theirKey, false, &m_srtpIn);
}

void PeerConnectionCore::sendDtlsApplicationData(const void* data, std::size_t size)
{
    std::vector<binary> out;
    {
        std::lock_guard lock(m_dtlsMutex);
        if (!m_ssl || !m_dtlsDone)
            return;
        SSL_write(m_ssl, data, static_cast<int>(size));
        out = takeOutbox();
    }
    sendDatagrams(std::move(out));
}

void PeerConnectionCore::onReceived(const char* data, std::size_t size)
{
    if (size == 0 || m_closing)
        return;
    const auto first = static_cast<unsigned char>(data[0]);
    if (first >= 20 && first <= 63) {
        bool handshaking = false;
        {
            std::lock_guard lock(m_dtlsMutex);
            if (!m_ssl)
                return;
            BIO_write(m_rbio, data, static_cast<int>(size));
            handshaking = !m_dtlsDone;
        }
        if (handshaking) {
            driveHandshake();
            return;
        }
        std::vector<binary> plain;
        bool remoteClosed = false;
        std::vector<binary> out;
        {
            std::lock_guard lock(m_dtlsMutex);
            if (!m_ssl)
                return;
            unsigned char buffer[65536];
            for (;;) {
                const int n = SSL_read(m_ssl, buffer, sizeof buffer);
                if (n > 0) {
                    plain.emplace_back(reinterpret_cast<byte*>(buffer), reinterpret_cast<byte*>(buffer) + n);
                    continue;
                }
                const int error = SSL_get_error(m_ssl, n);
                if (error == SSL_ERROR_ZERO_RETURN)
                    remoteClosed = true;
                break;
            }
            out = takeOutbox();
        }
        sendDatagrams(std::move(out));
        if (!plain.empty() && m_sctp)
            noteSctpActivity();
        for (auto& p : plain)
            if (m_sctp)
                usrsctp_conninput(reinterpret_cast<void*>(m_sctpToken), p.data(), p.size(), 0);
        if (!plain.empty())
            flushChannelMessages();  // acknowledgements may have made room
        if (remoteClosed) {
            log(LogLevel::Info, "DTLS closed by the peer");
            changeState(State::Closed);
        }
        return;
    }
    if (first >= 128 && first <= 191) {
        const auto* bytes = reinterpret_cast<const byte*>(data);
        if (!isRtcp(bytes, size))
            return;  // this side only sends media
        binary packet(bytes, bytes + size);
        int length = static_cast<int>(size);
        {
            std::lock_guard lock(m_srtpMutex);
            if (!m_srtpIn || srtp_unprotect_rtcp(m_srtpIn, packet.data(), &length) != srtp_err_status_ok)
                return;
        }
        packet.resize(static_cast<std::size_t>(length));
        std::vector<std::shared_ptr<TrackCore>> tracks;
        {
            std::lock_guard lock(m_mutex);
            tracks = m_tracks;
        }
        for (auto& t : tracks)
            t->incomingRtcp(packet);
    }
}

bool PeerConnectionCore::sendMedia(binary packet)
{
    if (packet.size() < 8 || m_state != State::Connected)
        return false;
    const bool rtcp = isRtcp(packet.data(), packet.size());
    if (!rtcp && g_rtpDropHook.drops(packet.data(), packet.size()))
        return true;
    const std::size_t plainSize = packet.size();
    packet.resize(plainSize + SRTP_MAX_TRAILER_LEN);
    int length = static_cast<int>(plainSize);
    {
        std::lock_guard lock(m_srtpMutex);
        if (!m_srtpOut)
            return false;
        const auto status = rtcp ? srtp_protect_rtcp(m_srtpOut, packet.data(), &length)
                                 : srtp_protect(m_srtpOut, packet.data(), &length);
        if (status != srtp_err_status_ok) {
            log(LogLevel::Warning, "SRTP protect failed: %d", static_cast<int>(status));
            return false;
        }
    }
    packet.resize(static_cast<std::size_t>(length));
    std::shared_lock lock(m_agentMutex);
    if (!m_agent)
        return false;
    return nice_agent_send(m_agent, m_stream, 1, static_cast<guint>(packet.size()),
                           reinterpret_cast<const gchar*>(packet.data())) >= 0;
}

// ---- SCTP and data channels ---------------------------------------------

void PeerConnectionCore::startSctp()
{
    {
        std::lock_guard lock(g_sctpMutex);
        m_sctpToken = g_nextToken++;
        g_sctpCores[m_sctpToken] = weak_from_this();
    }
    noteSctpActivity();  // the handshake to come
    void* token = reinterpret_cast<void*>(m_sctpToken);
    usrsctp_register_address(token);
    m_sctp = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctpReceive, nullptr, 0, token);
    if (!m_sctp) {
        log(LogLevel::Error, "SCTP socket failed");
        return;
    }
    usrsctp_set_non_blocking(m_sctp, 1);
    int on = 1;
    usrsctp_setsockopt(m_sctp, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    usrsctp_setsockopt(m_sctp, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    // No pieces of two messages mixed; later whole messages of the stream may
    // still come before a message's last piece (m_assembly restores order).
    int noInterleave = 0;
    usrsctp_setsockopt(m_sctp, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, &noInterleave, sizeof noInterleave);
    int bufferSize = kSctpBufferSize;
    usrsctp_setsockopt(m_sctp, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    usrsctp_setsockopt(m_sctp, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    linger lingerOption{1, 0};
    usrsctp_setsockopt(m_sctp, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
    usrsctp_setsockopt(m_sctp, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    sctp_initmsg initMessage{};
    initMessage.sinit_num_ostreams = kSctpStreams;
    initMessage.sinit_max_instreams = kSctpStreams;
    usrsctp_setsockopt(m_sctp, IPPROTO_SCTP, SCTP_INITMSG, &initMessage, sizeof initMessage);
    // Only the notification read below: each one delivered makes usrsctp
    // drop its association lock in the middle of its work.
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = SCTP_ASSOC_CHANGE;
    event.se_on = 1;
    usrsctp_setsockopt(m_sctp, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kSctpPort);
    local.sconn_addr = token;
    if (usrsctp_bind(m_sctp, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        log(LogLevel::Error, "SCTP bind failed");
        return;
    }
    sockaddr_conn remote = local;
    remote.sconn_port = htons(remoteDescription()->sctpPort());
    const int r = usrsctp_connect(m_sctp, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (r < 0 && errno != EINPROGRESS)
        log(LogLevel::Error, "SCTP connect failed: %s", std::strerror(errno));
}

void PeerConnectionCore::onSctpData(MessageAssembly::Piece piece, bool notification)
{
    // Out of usrsctp's call stack before anything else happens.
    runOnLoop([self = shared_from_this(), piece = std::move(piece), notification]() mutable {
        if (self->m_closing)
            return;
        if (notification) {
            self->onSctpNotification(piece.data);
            return;
        }
        for (auto& message : self->m_assembly.add(std::move(piece)))
            self->onChannelMessage(std::move(message));
    });
}

void PeerConnectionCore::onSctpNotification(const binary& data)
{
    const auto* n = reinterpret_cast<const sctp_notification*>(data.data());
    if (data.size() < sizeof(n->sn_header) || n->sn_header.sn_type != SCTP_ASSOC_CHANGE ||
        data.size() < sizeof(sctp_assoc_change))
        return;
    const auto state = n->sn_assoc_change.sac_state;
    if (state == SCTP_COMM_UP && !m_sctpUp) {
        m_sctpUp = true;
        log(LogLevel::Info, "SCTP connected");
        openChannels();
    } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP) {
        log(LogLevel::Info, "SCTP association ended");
        std::vector<std::shared_ptr<DataChannelCore>> channels;
        {
            std::lock_guard lock(m_mutex);
            channels = m_channels;
        }
        for (auto& c : channels)
            c->closed();
    }
}

void PeerConnectionCore::onChannelMessage(MessageAssembly::Message message)
{
    std::shared_ptr<DataChannelCore> channel;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_channelsByStream.find(message.stream);
        if (it != m_channelsByStream.end())
            channel = it->second;
    }
    const auto ppid = message.ppid;
    auto& data = message.data;
    if (ppid == kPpidControl && !data.empty()) {
        const auto type = std::to_integer<std::uint8_t>(data[0]);
        if (type == kDcepAck && channel) {
            channel->opened();
        } else if (type == kDcepOpen) {
            // A channel opened by the peer: acknowledged, its messages unused.
            sendDcep(message.stream, binary{std::byte{kDcepAck}});
        }
        return;
    }
    if (!channel)
        return;
    if (ppid == kPpidString)
        channel->received(false, std::move(data));
    else if (ppid == kPpidBinary)
        channel->received(true, std::move(data));
    else if (ppid == kPpidStringEmpty)
        channel->received(false, {});
    else if (ppid == kPpidBinaryEmpty)
        channel->received(true, {});
}

void PeerConnectionCore::sendDcep(std::uint16_t stream, const binary& message)
{
    sctpSend(stream, kPpidControl, nullptr, message.data(), message.size());
}

// Loop thread only. -1 with errno set when usrsctp refuses.
int PeerConnectionCore::sctpSend(std::uint16_t stream, std::uint32_t ppid, const Reliability* reliability,
                                 const byte* data, std::size_t size)
{
    if (!m_sctp) {
        errno = ENOTCONN;
        return -1;
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (reliability) {
        if (reliability->unordered)
            spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
        if (reliability->maxRetransmits) {
            spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
            spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
            spa.sendv_prinfo.pr_value = *reliability->maxRetransmits;
        } else if (reliability->maxPacketLifeTime) {
            spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
            spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
            spa.sendv_prinfo.pr_value = static_cast<std::uint32_t>(reliability->maxPacketLifeTime->count());
        }
    }
    return static_cast<int>(
        usrsctp_sendv(m_sctp, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0));
}

void PeerConnectionCore::openChannels()
{
    std::vector<std::shared_ptr<DataChannelCore>> channels;
    {
        std::lock_guard lock(m_mutex);
        // The DTLS server uses odd stream ids, the client even ones (RFC 8832).
        std::uint16_t next = m_dtlsServer ? 1 : 0;
        for (auto& c : m_channels) {
            const std::uint16_t id = c->init.id.value_or(next);
            next = static_cast<std::uint16_t>(std::max<int>(next, id) + 2);
            c->stream = id;
            m_channelsByStream[id] = c;
        }
        channels = m_channels;
    }
    for (auto& c : channels) {
        if (c->stream >= kSctpStreams) {
            log(LogLevel::Error, "Data channel \"%s\" left closed: no stream %d", c->label.c_str(), int(c->stream));
            c->closed();
            continue;
        }
        const auto& r = c->init.reliability;
        std::uint8_t type = 0x00;
        std::uint32_t parameter = 0;
        if (r.maxRetransmits) {
            type = 0x01;
            parameter = *r.maxRetransmits;
        } else if (r.maxPacketLifeTime) {
            type = 0x02;
            parameter = static_cast<std::uint32_t>(r.maxPacketLifeTime->count());
        }
        if (r.unordered)
            type |= 0x80;
        const auto& label = c->label;
        const auto& protocol = c->init.protocol;
        binary open(12 + label.size() + protocol.size());
        open[0] = std::byte{kDcepOpen};
        open[1] = std::byte{type};
        open[4] = static_cast<std::byte>(parameter >> 24);
        open[5] = static_cast<std::byte>(parameter >> 16);
        open[6] = static_cast<std::byte>(parameter >> 8);
        open[7] = static_cast<std::byte>(parameter);
        open[8] = static_cast<std::byte>(label.size() >> 8);
        open[9] = static_cast<std::byte>(label.size());
        open[10] = static_cast<std::byte>(protocol.size() >> 8);
        open[11] = static_cast<std::byte>(protocol.size());
        std::memcpy(open.data() + 12, label.data(), label.size());
        std::memcpy(open.data() + 12 + label.size(), protocol.data(), protocol.size());
        if (c->init.negotiated)
            c->opened();
        else
            sendDcep(static_cast<std::uint16_t>(c->stream.load()), open);
    }
}

bool PeerConnectionCore::sendChannelMessage(DataChannelCore& channel, bool isBinary, const byte* data,
                                            std::size_t size)
{
    if (!channel.open || m_closing)
        return false;
    const auto remote = remoteDescription();
    if (!remote || size > std::min(remote->maxMessageSize(), kLocalMaxMessageSize))
        return false;
    OutgoingMessage message{channel.shared_from_this(), isBinary ? kPpidBinary : kPpidString,
                            binary(data, data + size), size};
    if (size == 0) {
        // An empty message goes as one byte with its own payload id.
        message.ppid = isBinary ? kPpidBinaryEmpty : kPpidStringEmpty;
        message.data.assign(1, std::byte{0});
    }
    channel.buffered.add(size);
    bool schedule = false;
    {
        std::lock_guard lock(m_sendMutex);
        m_sendQueue.push_back(std::move(message));
        schedule = !m_flushScheduled;
        m_flushScheduled = true;
    }
    if (schedule)
        runOnLoop([self = shared_from_this()] { self->flushChannelMessages(); });
    return true;
}

void PeerConnectionCore::flushChannelMessages()
{
    {
        std::lock_guard lock(m_sendMutex);
        m_flushScheduled = false;
    }
    for (;;) {
        OutgoingMessage* next = nullptr;
        {
            std::lock_guard lock(m_sendMutex);
            if (m_sendQueue.empty())
                return;
            next = &m_sendQueue.front();  // only this thread takes from the queue
        }
        const auto& channel = *next->channel;
        if (channel.open && !m_closing) {
            const int sent = sctpSend(static_cast<std::uint16_t>(channel.stream.load()), next->ppid,
                                      &channel.init.reliability, next->data.data(), next->data.size());
            if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                retryChannelMessagesLater();  // and after the next input from the peer
                return;
            }
            if (sent < 0)
                log(LogLevel::Warning, "SCTP send failed: %s", std::strerror(errno));
        }
        OutgoingMessage done;
        {
            std::lock_guard lock(m_sendMutex);
            done = std::move(m_sendQueue.front());
            m_sendQueue.pop_front();
        }
        done.channel->handedOn(done.size);
    }
}

void PeerConnectionCore::retryChannelMessagesLater()
{
    if (m_sendRetry)
        return;
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    m_sendRetry = startTimer(10, [weak] {
        if (auto self = weak.lock()) {
            g_source_unref(self->m_sendRetry);
            self->m_sendRetry = nullptr;
            self->flushChannelMessages();
        }
        return false;
    });
}

// ---- Closing ---------------------------------------------------------------

void PeerConnectionCore::close(bool userGone)
{
    if (userGone)
        m_userGone = true;
    if (m_closing.exchange(true))
        return;
    if (!userGone)
        changeState(State::Closed);
    else
        m_state = State::Closed;
    runOnLoop([self = shared_from_this()] { self->teardown(); });
}

void PeerConnectionCore::teardown()
{
    if (m_sendRetry) {
        g_source_destroy(m_sendRetry);
        g_source_unref(m_sendRetry);
        m_sendRetry = nullptr;
    }
    std::deque<OutgoingMessage> unsent;
    {
        std::lock_guard lock(m_sendMutex);
        unsent.swap(m_sendQueue);
    }
    for (auto& m : unsent)
        m.channel->handedOn(m.size);
    if (m_sctp)
        usrsctp_close(m_sctp);
    m_sctp = nullptr;
    if (m_sctpToken) {
        usrsctp_deregister_address(reinterpret_cast<void*>(m_sctpToken));
        std::lock_guard lock(g_sctpMutex);
        g_sctpCores.erase(m_sctpToken);
    }
    std::vector<binary> out;
    {
        std::lock_guard lock(m_dtlsMutex);
        if (m_ssl) {
            if (m_dtlsDone)
                SSL_shutdown(m_ssl);  // close_notify to the peer
            out = takeOutbox();
            SSL_free(m_ssl);
            m_ssl = nullptr;
            m_rbio = nullptr;
        }
        m_dtlsDone = true;
    }
    sendDatagrams(std::move(out));
    if (m_dtlsTimer) {
        g_source_destroy(m_dtlsTimer);
        g_source_unref(m_dtlsTimer);
        m_dtlsTimer = nullptr;
    }
    {
        std::lock_guard lock(m_srtpMutex);
        if (m_srtpOut)
            srtp_dealloc(m_srtpOut);
        if (m_srtpIn)
            srtp_dealloc(m_srtpIn);
        m_srtpOut = m_srtpIn = nullptr;
    }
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

    std::vector<std::shared_ptr<TrackCore>> tracks;
    std::vector<std::shared_ptr<DataChannelCore>> channels;
    {
        std::lock_guard lock(m_mutex);
        tracks = m_tracks;
        channels = m_channels;
    }
    for (auto& t : tracks)
        t->closed();
    for (auto& c : channels)
        c->closed();
    // Callbacks may hold what owns this connection: let them go after the
    // events already queued, on the callback queue.
    m_queue->post([self = shared_from_this(), tracks, channels] {
        self->stateCallback.reset();
        self->gatheringCallback.reset();
        for (auto& t : tracks) {
            t->openCallback.reset();
            t->closedCallback.reset();
        }
        for (auto& c : channels) {
            c->openCallback.reset();
            c->closedCallback.reset();
            c->errorCallback.reset();
            c->messageCallback.reset();
        }
    });
}

}  // namespace rtc::impl

namespace rtc::testing {

void setOutgoingRtpDropHook(std::function<bool(const binary& packet)> hook)
{
    impl::g_rtpDropHook.set(std::move(hook));
}

void setOutgoingSctpDropHook(std::function<bool(const binary& packet)> hook)
{
    impl::g_sctpDropHook.set(std::move(hook));
}

}  // namespace rtc::testing
