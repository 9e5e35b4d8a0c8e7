#pragma once
// Thread-safe IPv4 datagram sockets: one thread may block in a receive while
// others send. Each socket has a reader/writer lock around its descriptor;
// ClientUdp and ServerUdp add one around their addresses, always taken before
// the descriptor lock. Failures come back as -1 (-2: descriptor closed under
// a receive) with a log line; nothing here throws but the locks.
//
// ClientUdp talks to one server and accepts datagrams only from it.
// ServerUdp is bound to a local port and answers whoever sent the last
// datagram.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>

class Socket {
public:
    Socket() = default;
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual int send(const void* data, unsigned len) = 0;
    virtual int recv(void* buf, unsigned size) = 0;
    // socket(AF_INET, type, protocol), close-on-exec: the descriptor, or -1.
    virtual int open(int type, int protocol);
    // Shuts down and closes: close(2)'s result, 0 when nothing was open.
    virtual int close();
    virtual bool isOpen();

    int fd();
    // shutdown(SHUT_RDWR) of an open socket; the descriptor stays open.
    int shutdown();
    int setRecvTimeout(int ms);
    int setSendTimeout(int ms);
    // One receive; the sender goes into `from`. Byte count, -1 on error or
    // time-out, -2 when the descriptor was closed underneath.
    int recvFrom(void* buf, unsigned size, sockaddr_in& from);
    int sendTo(const void* data, unsigned len, const sockaddr_in& to);

protected:
    // The receive time-out last set, in ms (0: none, a receive blocks).
    int recvTimeoutMs() const { return m_recv_timeout_ms.load(); }
    // Waits up to `ms` for a datagram: true when one is there.
    bool waitReadable(int ms);

    // Socket::close's work; the caller holds no descriptor lock.
    int closeDescriptor();

    std::atomic<int> m_fd{-1};
    std::shared_mutex m_lock;

private:
    int setTimeout(int option, const char* name, int ms);

    std::atomic<int> m_recv_timeout_ms{0};
};

class ClientUdp : public Socket {
public:
    ClientUdp(const std::string& host, int port);
    ~ClientUdp() override = default;

    int send(const void* data, unsigned len) override;
    // Datagrams from any address other than the server's are dropped
    // (logged at most once a second) and the receive waits on for the
    // server's, up to its one receive time-out in all: a stranger's traffic
    // can neither reach the caller nor pass for the server's silence.
    int recv(void* buf, unsigned size) override;
    // 0 once open and resolved; -1, with the socket closed again, otherwise.
    int open(int type, int protocol) override;
    int close() override;

    const std::string& serverAddr() const { return m_host; }
    const sockaddr_in& sockaddr() const { return m_server; }

private:
    std::string m_host;
    int m_port;
    std::shared_mutex m_addr_lock;
    sockaddr_in m_server{};
    // Foreign datagrams dropped since the last line about them; only the
    // receiving thread touches these.
    unsigned m_foreign_dropped = 0;
    std::chrono::steady_clock::time_point m_foreign_logged_at{};
};

class ServerUdp : public Socket {
public:
    explicit ServerUdp(int port);
    // Bound to one local IPv4 address only (e.g. "127.0.0.1" for a link that
    // must not be reachable from outside); open() fails on an address that
    // does not parse.
    ServerUdp(const std::string& bindAddress, int port);
    ~ServerUdp() override = default;

    // To the sender of the last datagram received.
    int send(const void* data, unsigned len) override;
    int recv(void* buf, unsigned size) override;
    // 0 once open and bound; -1, with the socket closed, otherwise.
    int open(int type, int protocol) override;
    int close() override;

    // The bound port (the system's choice for port 0); 0 while closed.
    int port();
    const sockaddr_in& sockaddr() const { return m_local; }
    int setReuseAddr(bool on);

private:
    int m_port;
    std::string m_bind_addr;  // empty: all addresses
    std::shared_mutex m_addr_lock;
    sockaddr_in m_local{};
    sockaddr_in m_peer{};
};
