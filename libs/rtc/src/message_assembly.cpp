/*
 * Rebuilds SCTP messages from usrsctp's pieces: add keeps at most one partial message per stream,
 * keyed by its TSN, and delivers whole messages at once. Later complete messages of that stream
 * are held back until the partial one ends or is dropped, which keeps ordered delivery. Messages
 * over the size limit are logged and discarded rather than buffered.
 */
#include "impl/message_assembly.hpp"

#include "impl/log.hpp"

namespace rtc::impl {

std::vector<MessageAssembly::Message> MessageAssembly::add(Piece piece)
{
    std::vector<Message> out;
    auto it = m_partials.find(piece.stream);
    if (it == m_partials.end()) {
        if (!piece.endOfRecord)
            start(piece);
        else if (piece.data.size() > m_maxMessageSize)
            refuse(piece.stream);
        else
            out.push_back({piece.stream, piece.ppid, std::move(piece.data)});
        return out;
    }
    Partial& partial = it->second;
    // A piece with the partial's TSN continues it; on its end, or once the partial is being
    // dropped, the held-back messages follow it in order.
    if (piece.tsn == partial.tsn) {
        append(partial, piece.stream, piece.data);
        if (piece.endOfRecord && !partial.dropping)
            out.push_back({piece.stream, partial.ppid, std::move(partial.data)});
        if (piece.endOfRecord || partial.dropping) {
            for (auto& m : partial.later)
                out.push_back(std::move(m));
            partial.later.clear();
            partial.laterBytes = 0;
        }
        if (piece.endOfRecord)
            m_partials.erase(it);
        return out;
    }
    if (!piece.endOfRecord) {
        // usrsctp has one message per stream in pieces at a time: a new one
        // means the rest of the old one was abandoned (partial reliability).
        out = std::move(partial.later);
        m_partials.erase(it);
        start(piece);
        return out;
    }
    if (piece.data.size() > m_maxMessageSize) {
        refuse(piece.stream);
        return out;
    }
    // Nothing to keep order with: unordered, or the message in pieces will
    // not be delivered.
    if (piece.unordered || partial.dropping) {
        out.push_back({piece.stream, piece.ppid, std::move(piece.data)});
        return out;
    }
    partial.laterBytes += piece.data.size();
    partial.later.push_back({piece.stream, piece.ppid, std::move(piece.data)});
    // Once held-back bytes exceed m_maxWaiting the partial is given up: with a limit of 100, held
    // messages of 60 and 50 bytes total 110, so both go out and later pieces of the partial are
    // discarded.
    if (partial.laterBytes > m_maxWaiting) {
        log(LogLevel::Warning, "Gave up a message left in pieces on stream %u", unsigned(piece.stream));
        out = std::move(partial.later);
        partial.later.clear();
        partial.laterBytes = 0;
        partial.dropping = true;
        binary().swap(partial.data);
    }
    return out;
}

void MessageAssembly::start(Piece& piece)
{
    Partial& partial = m_partials[piece.stream];
    partial.tsn = piece.tsn;
    partial.ppid = piece.ppid;
    append(partial, piece.stream, piece.data);
}

void MessageAssembly::append(Partial& partial, std::uint16_t stream, const binary& data) const
{
    if (partial.dropping)
        return;
    // The refusal is logged once; the dropping flag makes every later piece of this message return
    // at the top.
    if (partial.data.size() + data.size() > m_maxMessageSize) {
        refuse(stream);
        partial.dropping = true;
        binary().swap(partial.data);
        return;
    }
    partial.data.insert(partial.data.end(), data.begin(), data.end());
}

void MessageAssembly::refuse(std::uint16_t stream) const
{
    log(LogLevel::Warning, "Dropped a message larger than %zu bytes on stream %u", m_maxMessageSize, unsigned(stream));
}

}  // namespace rtc::impl
