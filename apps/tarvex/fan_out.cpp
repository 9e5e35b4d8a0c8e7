/*
 * Serializes each message once into the shared buffer under the mutex and sends the same bytes to
 * every target socket still alive, counting one transmit per send.
 */
#include "fan_out.h"

FanOut::FanOut(std::vector<std::weak_ptr<Socket>> targets, RxTxCounter& tx_counter)
    : m_targets(std::move(targets)), m_tx_counter(tx_counter)
{
}

void FanOut::send(const mavlink_message_t& msg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const unsigned length = mavlink_msg_to_send_buffer(m_frame, &msg);
    for (const auto& target : m_targets) {
        // A destroyed socket is skipped and not counted.
        const auto socket = target.lock();
        if (!socket)
            continue;
        m_tx_counter.emitTx();
        socket->send(m_frame, length);
    }
}
