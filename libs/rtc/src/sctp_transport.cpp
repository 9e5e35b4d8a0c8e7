/*
 * Runs an SCTP association through usrsctp on top of the DTLS transport and carries data channels
 * on its streams. Outgoing SCTP packets go through sctpOutput to sendPacket and then DTLS.
 * Incoming DTLS records enter usrsctp via receive(), and usrsctp hands messages and notifications
 * to sctpReceive, which finds the transport by the token registered in start() and moves the work
 * onto the loop thread. There, reassembled messages reach channels by stream id, DCEP messages are
 * answered, and COMM_UP assigns stream ids and opens the configured channels. send() queues
 * messages under m_sendMutex; one scheduled flush drains the queue on the loop thread and retries
 * on a timer when usrsctp's buffer is full.
 */
#include "impl/sctp_transport.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "impl/datachannel_core.hpp"
#include "impl/dcep.hpp"
#include "impl/dtls_transport.hpp"
#include "impl/glib_loop.hpp"
#include "impl/log.hpp"
#include "impl/packet_drop_hook.hpp"
#include "impl/usrsctp_stack.hpp"

namespace rtc::impl {
namespace {

constexpr std::uint16_t kSctpPort = 5000;

// address is the integer token from start(), mapped back to a live transport; a packet the drop
// hook claims is discarded, and 0 is returned either way.
int sctpOutput(void* address, void* buffer, size_t length, uint8_t, uint8_t)
{
    noteSctpActivity();
    if (g_sctpDropHook.drops(buffer, length))
        return 0;
    if (auto transport = associationOf(reinterpret_cast<std::uintptr_t>(address)))
        transport->sendPacket(buffer, length);
    return 0;
}

int sctpReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
                void* ulp)
{
    // The buffer from usrsctp is copied and then freed here before the transport is looked up, so
    // it is released even when no transport matches.
    if (!data)
        return 1;
    const auto* begin = static_cast<const byte*>(data);
    binary copy(begin, begin + length);
    free(data);
    if (auto transport = associationOf(reinterpret_cast<std::uintptr_t>(ulp))) {
        MessageAssembly::Piece piece;
        piece.stream = info.rcv_sid;
        // The payload protocol id arrives in network byte order.
        piece.ppid = ntohl(info.rcv_ppid);
        piece.tsn = info.rcv_tsn;
        piece.unordered = (info.rcv_flags & SCTP_UNORDERED) != 0;
        piece.endOfRecord = (flags & MSG_EOR) != 0;
        piece.data = std::move(copy);
        transport->onSctpData(std::move(piece), (flags & MSG_NOTIFICATION) != 0);
    }
    return 1;
}

}  // namespace

SctpTransport::SctpTransport(std::shared_ptr<DtlsTransport> dtls, std::weak_ptr<Events> events)
    : m_dtls(std::move(dtls)), m_events(std::move(events))
{
    initUsrsctp(sctpOutput);
}

void SctpTransport::start(std::uint16_t remotePort)
{
    // usrsctp sees this integer token as both the address and the upper-layer pointer, never this
    // object itself; callbacks map it back through associationOf and skip the work when nothing is
    // found.
    m_token = registerAssociation(weak_from_this());
    noteSctpActivity();  // the handshake to come
    void* token = reinterpret_cast<void*>(m_token);
    usrsctp_register_address(token);
    m_sctp = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctpReceive, nullptr, 0, token);
    if (!m_sctp) {
        log(LogLevel::Error, "SCTP socket failed");
        return;
    }
    // In non-blocking mode a full send buffer shows up as EWOULDBLOCK or EAGAIN, which
    // flushChannelMessages turns into a retry.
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
    // Linger on with a zero timeout makes closing abort the association instead of shutting it
    // down gracefully.
    linger lingerOption{1, 0};
    usrsctp_setsockopt(m_sctp, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    // Allows the peer to request stream resets and changes to the stream count.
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
    // Both ends use the same token address; only the port differs.
    sockaddr_conn remote = local;
    remote.sconn_port = htons(remotePort);
    const int r = usrsctp_connect(m_sctp, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    // EINPROGRESS is the normal non-blocking result; the association comes up later with
    // SCTP_COMM_UP.
    if (r < 0 && errno != EINPROGRESS)
        log(LogLevel::Error, "SCTP connect failed: %s", std::strerror(errno));
}

void SctpTransport::sendPacket(const void* data, std::size_t size)
{
    m_dtls->send(data, size);
}

void SctpTransport::receive(const std::vector<binary>& records)
{
    // Activity is noted once per batch, and only while a socket exists.
    if (!records.empty() && m_sctp)
        noteSctpActivity();
    for (auto& p : records)
        if (m_sctp)
            usrsctp_conninput(reinterpret_cast<void*>(m_token), p.data(), p.size(), 0);
    if (!records.empty())
        flushChannelMessages();  // acknowledgements may have made room
}

void SctpTransport::onSctpData(MessageAssembly::Piece piece, bool notification)
{
    // Out of usrsctp's call stack before anything else happens.
    runOnLoop([self = shared_from_this(), piece = std::move(piece), notification]() mutable {
        if (self->m_stopped)
            return;
        if (notification) {
            self->onSctpNotification(piece.data);
            return;
        }
        // add may return no messages or several complete ones.
        for (auto& message : self->m_assembly.add(std::move(piece)))
            self->onChannelMessage(std::move(message));
    });
}

void SctpTransport::onSctpNotification(const binary& data)
{
    const auto* n = reinterpret_cast<const sctp_notification*>(data.data());
    // Both the header size and the full assoc_change size are checked before sac_state is read.
    if (data.size() < sizeof(n->sn_header) || n->sn_header.sn_type != SCTP_ASSOC_CHANGE ||
        data.size() < sizeof(sctp_assoc_change))
        return;
    const auto state = n->sn_assoc_change.sac_state;
    // m_up stops a second COMM_UP from reassigning streams and resending DCEP opens.
    if (state == SCTP_COMM_UP && !m_up) {
        m_up = true;
        log(LogLevel::Info, "SCTP connected");
        openChannels();
    } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP) {
        log(LogLevel::Info, "SCTP association ended");
        if (auto events = m_events.lock())
            for (auto& c : events->dataChannels())
                c->closed();
    }
}

void SctpTransport::onChannelMessage(MessageAssembly::Message message)
{
    std::shared_ptr<DataChannelCore> channel;
    auto it = m_channelsByStream.find(message.stream);
    if (it != m_channelsByStream.end())
        channel = it->second;
    const auto ppid = message.ppid;
    auto& data = message.data;
    if (ppid == kPpidControl && !data.empty()) {
        const auto type = std::to_integer<std::uint8_t>(data[0]);
        // An ACK opens our channel; an ACK on a stream with no channel is ignored.
        if (type == kDcepAck && channel) {
            channel->opened();
        } else if (type == kDcepOpen) {
            // A channel opened by the peer: acknowledged, its messages unused.
            sendDcep(message.stream, binary{std::byte{kDcepAck}});
        }
        // Control messages are never delivered to a channel as data.
        return;
    }
    if (!channel)
        return;
    // An empty-message PPID carries one padding byte and is delivered as an empty payload; unknown
    // PPIDs are dropped.
    if (ppid == kPpidString)
        channel->received(false, std::move(data));
    else if (ppid == kPpidBinary)
        channel->received(true, std::move(data));
    else if (ppid == kPpidStringEmpty)
        channel->received(false, {});
    else if (ppid == kPpidBinaryEmpty)
        channel->received(true, {});
}

void SctpTransport::sendDcep(std::uint16_t stream, const binary& message)
{
    sctpSend(stream, kPpidControl, nullptr, message.data(), message.size());
}

// Loop thread only. -1 with errno set when usrsctp refuses.
int SctpTransport::sctpSend(std::uint16_t stream, std::uint32_t ppid, const Reliability* reliability,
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
        // If both limits are set, maxRetransmits wins; for the lifetime limit, the raw count of
        // the duration is passed.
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

void SctpTransport::openChannels()
{
    auto events = m_events.lock();
    if (!events)
        return;
    const auto channels = events->dataChannels();
    // The DTLS server uses odd stream ids, the client even ones (RFC 8832).
    std::uint16_t next = m_dtls->isServer() ? 1 : 0;
    for (auto& c : channels) {
        // Explicit ids are kept, and the others take the next id of our parity past any id used so
        // far; a server with ids none, 7, none gets 1, 7 and 9.
        const std::uint16_t id = c->init.id.value_or(next);
        next = static_cast<std::uint16_t>(std::max<int>(next, id) + 2);
        c->stream = id;
        m_channelsByStream[id] = c;
    }
    for (auto& c : channels) {
        // A stream id at or above kSctpStreams cannot be used, so that channel is closed instead.
        if (c->stream >= kSctpStreams) {
            log(LogLevel::Error, "Data channel \"%s\" left closed: no stream %d", c->label.c_str(), int(c->stream));
            c->closed();
            continue;
        }
        // Negotiated channels skip the DCEP exchange and open at once.
        if (c->init.negotiated)
            c->opened();
        else
            sendDcep(static_cast<std::uint16_t>(c->stream.load()),
                     dcepOpenMessage(c->label, c->init.protocol, c->init.reliability));
    }
}

void SctpTransport::send(DataChannelCore& channel, bool isBinary, const byte* data, std::size_t size)
{
    // The size field keeps the caller's length, so the one-byte marker for an empty message is
    // never counted as buffered.
    OutgoingMessage message{channel.shared_from_this(), isBinary ? kPpidBinary : kPpidString,
                            binary(data, data + size), size};
    if (size == 0) {
        // An empty message goes as one byte with its own payload id.
        message.ppid = isBinary ? kPpidBinaryEmpty : kPpidStringEmpty;
        message.data.assign(1, std::byte{0});
    }
    // The bytes stay counted as buffered until handedOn is called after a send, a failure or
    // close().
    channel.buffered.add(size);
    bool schedule = false;
    {
        std::lock_guard lock(m_sendMutex);
        m_sendQueue.push_back(std::move(message));
        // Only the first send since a flush began schedules another flush; later sends are picked
        // up by that one.
        schedule = !m_flushScheduled;
        m_flushScheduled = true;
    }
    if (schedule)
        runOnLoop([self = shared_from_this()] { self->flushChannelMessages(); });
}

void SctpTransport::flushChannelMessages()
{
    {
        std::lock_guard lock(m_sendMutex);
        // The flag is cleared before draining, so a send that races with this flush schedules a
        // new one rather than being missed.
        m_flushScheduled = false;
    }
    for (;;) {
        OutgoingMessage* next = nullptr;
        {
            std::lock_guard lock(m_sendMutex);
            if (m_sendQueue.empty())
                return;
            // The pointer stays valid while other threads push_back, because inserting at either
            // end of a deque keeps references to its elements.
            next = &m_sendQueue.front();  // only this thread takes from the queue
        }
        const auto& channel = *next->channel;
        // Messages of closed channels, or those queued after stop, are not sent but are still
        // handed on and dequeued.
        if (channel.open && !m_stopped) {
            const int sent = sctpSend(static_cast<std::uint16_t>(channel.stream.load()), next->ppid,
                                      &channel.init.reliability, next->data.data(), next->data.size());
            // With a full buffer the message stays at the front of the queue for the retry.
            if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                retryChannelMessagesLater();  // and after the next input from the peer
                return;
            }
            // Any other error drops the message after logging it.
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

void SctpTransport::retryChannelMessagesLater()
{
    // At most one retry timer is pending at a time.
    if (m_sendRetry)
        return;
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    // The timer holds only a weak pointer, so it does not keep the transport alive; returning
    // false ends the GLib source after one run.
    m_sendRetry = startTimer(10, [weak] {
        if (auto self = weak.lock()) {
            g_source_unref(self->m_sendRetry);
            self->m_sendRetry = nullptr;
            self->flushChannelMessages();
        }
        return false;
    });
}

void SctpTransport::close()
{
    // The retry timer is destroyed first so it cannot flush once the socket is gone.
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
    // Unsent messages are still handed on, so channels' buffered counts drop back.
    for (auto& m : unsent)
        m.channel->handedOn(m.size);
    if (m_sctp)
        usrsctp_close(m_sctp);
    m_sctp = nullptr;
    if (m_token) {
        usrsctp_deregister_address(reinterpret_cast<void*>(m_token));
        deregisterAssociation(m_token);
    }
}

}  // namespace rtc::impl
