/*
 * Forwards every call to the shared DataChannelCore: sends go to its send(), state queries read
 * its fields, and each on... setter stores its callback in a core field, replacing any callback
 * set before.
 */
#include "rtc/datachannel.hpp"

#include "impl/message_split.hpp"
#include "impl/datachannel_core.hpp"

namespace rtc {

DataChannel::DataChannel(std::shared_ptr<impl::DataChannelCore> core) : m_core(std::move(core)) {}

DataChannel::~DataChannel() = default;

std::string DataChannel::label() const
{
    return m_core->label;
}

std::optional<std::uint16_t> DataChannel::stream() const
{
    // A negative core stream means no stream id is known yet and gives an empty optional; any
    // other value is returned as a 16-bit stream id.
    const int id = m_core->stream;
    if (id < 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(id);
}

// The first argument to the core's send() marks the message kind: true for binary bytes and false
// for text. Text is passed as its raw bytes, without a terminating NUL.
bool DataChannel::send(message_variant data)
{
    if (auto* bytes = std::get_if<binary>(&data))
        return m_core->send(true, bytes->data(), bytes->size());
    const auto& text = std::get<string>(data);
    return m_core->send(false, reinterpret_cast<const byte*>(text.data()), text.size());
}

// Raw bytes are always sent as a binary message.
bool DataChannel::send(const byte* data, std::size_t size)
{
    return m_core->send(true, data, size);
}

void DataChannel::close()
{
    m_core->closed();
}

bool DataChannel::isOpen() const
{
    return m_core->open;
}

bool DataChannel::isClosed() const
{
    return m_core->isClosed;
}

std::size_t DataChannel::bufferedAmount() const
{
    return m_core->buffered.amount();
}

void DataChannel::setBufferedAmountLowThreshold(std::size_t amount)
{
    m_core->buffered.setThreshold(amount);
}

void DataChannel::onBufferedAmountLow(std::function<void()> callback)
{
    m_core->buffered.lowCallback = std::move(callback);
}

void DataChannel::onOpen(std::function<void()> callback)
{
    m_core->openCallback = std::move(callback);
}

void DataChannel::onClosed(std::function<void()> callback)
{
    m_core->closedCallback = std::move(callback);
}

void DataChannel::onError(std::function<void(std::string)> callback)
{
    m_core->errorCallback = std::move(callback);
}

void DataChannel::onMessage(std::function<void(message_variant)> callback)
{
    m_core->messageCallback = std::move(callback);
}

void DataChannel::onMessage(std::function<void(binary)> binaryCallback, std::function<void(string)> stringCallback)
{
    // splitMessages merges the two callbacks into one message_variant callback. It goes into the
    // same field as the other overload's callback, so whichever is set last wins.
    m_core->messageCallback = impl::splitMessages(std::move(binaryCallback), std::move(stringCallback));
}

}  // namespace rtc
