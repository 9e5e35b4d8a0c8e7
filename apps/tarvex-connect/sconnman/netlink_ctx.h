#pragma once
// The process's routing-netlink socket and its receive loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sconnman {

class NetCtx {
public:
    virtual ~NetCtx() = default;
};

class NetlinkCtx final : public NetCtx {
public:
    // Called with each received datagram: 1 asks for more, 0 ends the
    // exchange, -1 reports an error reply.
    using ReceiveHandler = std::function<int(const void* data, unsigned length)>;

    // The kernel's largest dump datagram: smaller buffers make it end a link
    // dump early when one interface's description does not fit.
    static constexpr unsigned kDefaultSize = 32768;

    // Opens and binds a close-on-exec NETLINK_ROUTE socket; throws
    // std::runtime_error with the system's error text on failure.
    explicit NetlinkCtx(unsigned size = kDefaultSize);
    ~NetlinkCtx() override;
    NetlinkCtx(const NetlinkCtx&) = delete;
    NetlinkCtx& operator=(const NetlinkCtx&) = delete;

    void set_receive_handler(ReceiveHandler handler) { m_handler = std::move(handler); }
    // Hands each datagram whole to the handler (a datagram longer than the
    // buffer grows it) until the handler ends the exchange; 0 done, -1 error.
    int receive();

    // Sends one request with the next sequence number and our port id; the
    // result of send(2).
    long send_request(void* message, unsigned length);

    int socket() const { return m_socket; }
    unsigned size() const { return static_cast<unsigned>(m_buffer.size()); }
    uint32_t pid() const { return m_pid; }

private:
    int m_socket = -1;
    std::vector<uint8_t> m_buffer;
    uint32_t m_sequence = 0;
    uint32_t m_pid = 0;
    ReceiveHandler m_handler;
};

extern std::unique_ptr<NetCtx> net_ctx;

}  // namespace sconnman
