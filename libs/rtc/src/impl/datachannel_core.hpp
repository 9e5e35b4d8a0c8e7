#pragma once
// A data channel of a peer connection: its label and options, the SCTP stream
// it was given, the bytes accepted and not yet handed to SCTP, and its events
// (posted on the connection's callback queue).

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "impl/channel_events.hpp"
#include "rtc/datachannel.hpp"

namespace rtc::impl {

class PeerConnectionCore;

class DataChannelCore : public std::enable_shared_from_this<DataChannelCore>, public ChannelEvents {
public:
    DataChannelCore(std::weak_ptr<PeerConnectionCore> pc, std::string label, DataChannelInit init);

    bool send(bool isBinary, const byte* data, std::size_t size);
    void opened();
    void closed();
    void received(bool isBinary, binary data);
    // `size` bytes of an accepted message went to SCTP (or were dropped).
    void handedOn(std::size_t size);

    const std::string label;
    const DataChannelInit init;
    std::atomic<int> stream{-1};
    std::atomic<bool> open{false};
    std::atomic<bool> isClosed{false};

private:
    std::weak_ptr<PeerConnectionCore> m_pc;
};

}  // namespace rtc::impl
