/*
 * Counts receive and transmit events separately and fires the matching callback on every n-th
 * event of that kind; emitRx and emitTx return true only on the firing call.
 */
#include "tarvex/rxtx_counter.h"

#include <utility>

RxTxCounter::RxTxCounter(unsigned int n) : m_n(n) {}

void RxTxCounter::setOnEmitRx(std::function<void()> callback)
{
    m_on_rx = std::move(callback);
}

void RxTxCounter::setOnEmitTx(std::function<void()> callback)
{
    m_on_tx = std::move(callback);
}

bool RxTxCounter::emitRx()
{
    return emit(m_rx, m_on_rx);
}

bool RxTxCounter::emitTx()
{
    return emit(m_tx, m_on_tx);
}

bool RxTxCounter::emit(uint32_t& counter, const std::function<void()>& callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With n = 3, the first two calls raise the count to 1 and 2; on the third, 2 + 1 is not below
    // 3, so the count resets to 0 and the callback runs.
    if (counter + 1 < m_n) {
        ++counter;
        return false;
    }
    counter = 0;
    if (callback)
        callback();
    return true;
}
