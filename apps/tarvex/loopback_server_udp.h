#pragma once
// A UDP server socket bound to 127.0.0.1 only: for a port whose senders all
// run on this host, so nothing from the network can reach it. Otherwise it
// behaves as ServerUdp: replies go to the sender of the last datagram.

#include <netinet/in.h>

#include <mutex>

#include "flight_link_io.h"

class LoopbackServerUdp : public Socket {
public:
    explicit LoopbackServerUdp(int port);
    ~LoopbackServerUdp() override;

    // 0 once open and bound; -1 (logged, socket closed) otherwise.
    int open(int type, int protocol) override;
    int close() override;
    int send(const void* data, unsigned length) override;
    int recv(void* buffer, unsigned size) override;

private:
    int m_port;
    std::mutex m_peer_mutex;
    sockaddr_in m_peer{};
};
