// The four UDP listener threads of the client and the raw RC datagram.

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "brevlon_client.h"
#include "raw_rc_channels.h"
#include "run_flag_sleep.h"
#include "timed_counter_log.h"
#include "tarvex/globals.h"

namespace {

constexpr unsigned kDatagramSize = 3000;

void pauseAfterEmptyReceive()
{
    sleepWhileRunning(std::chrono::seconds(1));
}

}  // namespace

void BrevlonClient::listen(const char* socket_name, LinkSource source, std::uint8_t channel, bool count_rx)
{
    MavlinkParser parser(channel);
    parser.setOnReadyCallback([this, source](mavlink_message_t* msg, std::uint8_t framing) {
        MavlinkHandler(msg, source, framing == MAVLINK_FRAMING_OK);
    });
    const std::shared_ptr<Socket> link = socket(socket_name);
    if (!link)
        return;
    const std::atomic<bool>& ready = socketReady(socket_name);
    std::optional<TimedCounter> counter;
    if (source == LinkSource::Server)
        counter.emplace("threadUDPListenerServer", 1000);

    unsigned char buffer[kDatagramSize];
    while (threadsRunning()) {
        const int received = ready ? link->recv(buffer, sizeof buffer) : -1;
        if (received < 1) {
            if (source == LinkSource::Server && ++m_server_misses > INT_MAX - 2)
                m_server_misses = m_server_miss_limit;
            pauseAfterEmptyReceive();
            continue;
        }
        if (count_rx)
            m_network_counter.emitRx();
        if (counter) {
            checkTimedCounter(*counter);
            m_server_misses = 0;
        }
        parser.parse(buffer, received);
    }
}

void BrevlonClient::threadUDPListenerServer()
{
    listen("mavlink_remote", LinkSource::Server, 0, true);
}

void BrevlonClient::threadUDPListenerProxy()
{
    listen("mavlink_proxy", LinkSource::Proxy, 1, false);
}

void BrevlonClient::threadUDPListenerLocal()
{
    listen("mavlink_local", LinkSource::Local, 2, true);
}

void BrevlonClient::threadUDPListenerRc()
{
    const std::shared_ptr<Socket> link = socket("rc_override_proxy");
    if (!link)
        return;
    const std::atomic<bool>& ready = socketReady("rc_override_proxy");
    RawRcOverrideBuilder builder;
    unsigned char buffer[kDatagramSize];
    mavlink_message_t msg;
    while (threadsRunning()) {
        const int received = ready ? link->recv(buffer, sizeof buffer) : -1;
        if (received < 1) {
            pauseAfterEmptyReceive();
            continue;
        }
        m_network_counter.emitRx();
        if (builder.build(buffer, received, msg))
            MavlinkHandler(&msg, LinkSource::Joystick, true);
    }
}
