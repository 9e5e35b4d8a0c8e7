#pragma once
// An SCTP data channel (RFC 8831) opened by this side with the RFC 8832
// open/ack exchange.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/common.hpp"

namespace rtc {

namespace impl {
class DataChannelCore;
}

struct Reliability {
    bool unordered = false;
    std::optional<std::chrono::milliseconds> maxPacketLifeTime;
    std::optional<unsigned> maxRetransmits;
};

struct DataChannelInit {
    Reliability reliability;
    bool negotiated = false;
    std::optional<std::uint16_t> id;
    std::string protocol;
};

class DataChannel final {
public:
    explicit DataChannel(std::shared_ptr<impl::DataChannelCore> core);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;
    std::optional<std::uint16_t> stream() const;

    // False when the channel is not open or the message cannot be queued.
    bool send(message_variant data);
    bool send(const byte* data, std::size_t size);
    void close();

    bool isOpen() const;
    bool isClosed() const;

    // Bytes accepted by send() and not yet handed to SCTP. The callback runs
    // on the callback threads each time the amount falls to or below the
    // threshold (0 unless set) after being above it.
    std::size_t bufferedAmount() const;
    void setBufferedAmountLowThreshold(std::size_t amount);
    void onBufferedAmountLow(std::function<void()> callback);

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback, std::function<void(string data)> stringCallback);

private:
    std::shared_ptr<impl::DataChannelCore> m_core;
};

}  // namespace rtc
