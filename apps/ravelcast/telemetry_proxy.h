#pragma once
// The telemetry link between the flight-link client and the viewers: every
// datagram received goes to the receive handler (which hands it to each
// viewer's "telemetry" channel), and viewers' messages go back as datagrams
// to the sender of the last datagram received. The socket is bound to
// loopback only: anyone else reaching the port could feed viewers false
// telemetry and receive their MAVLink commands.

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ServerUdp;

class TelemetryProxy final {
public:
    using Handler = std::function<void(void* data, int length)>;
    static constexpr unsigned kBufferSize = 280;

    // Throws std::runtime_error when the socket cannot be set up.
    explicit TelemetryProxy(int port, const std::string& bindAddress = "127.0.0.1");
    ~TelemetryProxy();
    TelemetryProxy(const TelemetryProxy&) = delete;
    TelemetryProxy& operator=(const TelemetryProxy&) = delete;

    // Set before start().
    void setOnRecvCallback(Handler handler);
    void start();
    // Returns within about a second (the receive time-out).
    void stop();

    // One datagram to the last sender; refused while nobody has sent yet.
    int sendTo(const void* data, unsigned length);
    // One receive; the sender becomes the last peer.
    int recvFrom(void* buffer, unsigned size);
    // The bound port (the system's choice for port 0).
    int port() const;

private:
    void receiveLoop();

    std::unique_ptr<ServerUdp> m_socket;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    Handler m_handler;
    // Written by the receive thread, read by the viewers' handlers.
    mutable std::mutex m_peerMutex;
    sockaddr_in m_lastPeer{};
};

// The proxy's receive handler in the program: the datagram to every viewer
// whose "telemetry" channel is open. A viewer whose send fails is logged and
// skipped; the others still get the datagram.
void telemetryOnRecvCallback(void* data, int length);
