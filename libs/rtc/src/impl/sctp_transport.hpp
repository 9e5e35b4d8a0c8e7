#pragma once
// The SCTP transport of a peer connection, carried by its DTLS transport: the
// association, the data channels' streams and their DCEP handshake, messages
// put back together from their pieces, and the messages channels send, queued
// and handed to SCTP as its buffer makes room.
//
// Threads: SCTP runs on the loop thread only: every usrsctp call of the
// association is made there, so none races with its input processing.
// send() and stop() may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <glib.h>

#include "impl/message_assembly.hpp"
#include "impl/sctp_limits.hpp"
#include "rtc/common.hpp"
#include "rtc/datachannel.hpp"

struct socket;

namespace rtc::impl {

class DataChannelCore;
class DtlsTransport;

class SctpTransport final : public std::enable_shared_from_this<SctpTransport> {
public:
    // What the association asks of its owner, on the loop thread.
    class Events {
    public:
        // The connection's data channels, in the order they were created.
        virtual std::vector<std::shared_ptr<DataChannelCore>> dataChannels() = 0;

    protected:
        ~Events() = default;
    };

    SctpTransport(std::shared_ptr<DtlsTransport> dtls, std::weak_ptr<Events> events);

    // Loop thread: connects to the peer's port (DTLS's role picks the
    // parity of the channels' stream ids).
    void start(std::uint16_t remotePort);
    // Loop thread: what DTLS decrypted from the peer.
    void receive(const std::vector<binary>& records);

    // Any thread: queues a message of an open channel (its size checked by
    // the caller) for the loop thread.
    void send(DataChannelCore& channel, bool isBinary, const byte* data, std::size_t size);
    // Any thread: the connection closes, nothing more is handed to SCTP.
    void stop() { m_stopped = true; }
    // Loop thread: drops what is unsent and closes the association.
    void close();

    // From usrsctp.
    void sendPacket(const void* data, std::size_t size);
    void onSctpData(MessageAssembly::Piece piece, bool notification);

private:
    void onSctpNotification(const binary& data);
    void onChannelMessage(MessageAssembly::Message message);
    void openChannels();
    void sendDcep(std::uint16_t stream, const binary& message);
    int sctpSend(std::uint16_t stream, std::uint32_t ppid, const Reliability* reliability, const byte* data,
                 std::size_t size);
    void flushChannelMessages();
    void retryChannelMessagesLater();

    const std::shared_ptr<DtlsTransport> m_dtls;
    const std::weak_ptr<Events> m_events;
    std::atomic<bool> m_stopped{false};

    // Loop thread.
    struct socket* m_sctp = nullptr;
    std::uintptr_t m_token = 0;
    bool m_up = false;
    MessageAssembly m_assembly{kLocalMaxMessageSize, kSctpBufferSize};
    std::map<std::uint16_t, std::shared_ptr<DataChannelCore>> m_channelsByStream;

    // Messages accepted by send(), handed to SCTP on the loop thread.
    struct OutgoingMessage {
        std::shared_ptr<DataChannelCore> channel;
        std::uint32_t ppid;
        binary data;
        std::size_t size;  // as counted in the channel's buffered amount
    };
    std::mutex m_sendMutex;
    std::deque<OutgoingMessage> m_sendQueue;
    bool m_flushScheduled = false;
    GSource* m_sendRetry = nullptr;  // loop thread
};

}  // namespace rtc::impl
