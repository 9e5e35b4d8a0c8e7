#pragma once
// The fan-out of flight-controller frames: one frame written once into one
// buffer and the same bytes sent to every socket of the list that still
// exists. The serial bridges' read threads share it; its mutex keeps their
// frames whole and guards the buffer. Nothing is allocated per frame.

#include <memory>
#include <mutex>
#include <vector>

#include "flight_link_io.h"
#include "tarvex/rxtx_counter.h"

class FanOut {
public:
    // `tx_counter` counts one send before every datagram; it must outlive
    // the fan-out.
    FanOut(std::vector<std::weak_ptr<Socket>> targets, RxTxCounter& tx_counter);

    void send(const mavlink_message_t& msg);

private:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<Socket>> m_targets;
    RxTxCounter& m_tx_counter;
    unsigned char m_frame[MAVLINK_MAX_PACKET_LEN];
};
