#pragma once
// Turns streams of receive and transmit events into a call-out on every n-th
// event of each direction. emitRx/emitTx may be called from any thread; the
// callbacks run under the counter's mutex, so they must not emit on the same
// counter. Set the callbacks before any thread emits (the setters do not lock).

#include <cstdint>
#include <functional>
#include <mutex>

class RxTxCounter {
public:
    explicit RxTxCounter(unsigned int n);

    void setOnEmitRx(std::function<void()> callback);
    void setOnEmitTx(std::function<void()> callback);

    // True, after calling the callback if one is set, on every n-th event
    // (every event when n is 0 or 1); false otherwise.
    bool emitRx();
    bool emitTx();

private:
    bool emit(uint32_t& counter, const std::function<void()>& callback);

    uint32_t m_rx = 0;
    uint32_t m_tx = 0;
    uint32_t m_n;
    std::mutex m_mutex;
    std::function<void()> m_on_rx;
    std::function<void()> m_on_tx;
};
