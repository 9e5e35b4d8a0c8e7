#pragma once
// A send-only media track of a PeerConnection. send() takes one sample (for
// a plain handler chain, a whole RTP packet), passes it through the handler
// chain and sends the result over SRTP; it may be called from any thread and
// does not wait for the network.

#include <functional>
#include <memory>
#include <string>

#include "rtc/common.hpp"
#include "rtc/description.hpp"
#include "rtc/mediahandler.hpp"

namespace rtc {

namespace impl {
class TrackCore;
}

class Track final {
public:
    explicit Track(std::shared_ptr<impl::TrackCore> core);
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    std::string mid() const;
    Description::Direction direction() const;

    // False when the track is not open; an empty sample is ignored.
    bool send(message_variant data);
    bool send(const byte* data, std::size_t size);
    void close();

    bool isOpen() const;
    bool isClosed() const;

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    // When DTLS-SRTP is up.
    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);

private:
    std::shared_ptr<impl::TrackCore> m_core;
};

}  // namespace rtc
