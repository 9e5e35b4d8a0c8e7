// Data channel messages from the pieces usrsctp hands over. Under load usrsctp
// delivered the first pieces of a 300,000-byte message, then the stream's next
// two whole messages, then the message's last 168,000 bytes: that tail must
// not become a message of its own, and the messages after it keep their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/message_assembly.hpp"
#include "impl/sctp_limits.hpp"

namespace {

using rtc::impl::MessageAssembly;

// A piece: bytes [offset, offset + size) of message `id`, which starts at TSN
// `id` on `stream`; the content tells messages and positions apart.
struct PieceOf {
    int id;
    std::size_t offset;
    std::size_t size;
    bool last;
    std::uint16_t stream = 1;
    bool unordered = false;
};

std::byte byteOf(int id, std::size_t i)
{
    return static_cast<std::byte>((static_cast<std::size_t>(id) * 31 + i) % 251);
}

// "<id>:<size>" for a message whose content is message `id` from its start,
// "junk:<size>" otherwise.
std::string describe(const MessageAssembly::Message& m)
{
    const int id = static_cast<int>(m.ppid);
    for (std::size_t i = 0; i < m.data.size(); ++i)
        if (m.data[i] != byteOf(id, i))
            return "junk:" + std::to_string(m.data.size());
    return std::to_string(id) + ":" + std::to_string(m.data.size());
}

std::vector<std::string> assemble(MessageAssembly& assembly, const std::vector<PieceOf>& pieces)
{
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        MessageAssembly::Piece piece;
        piece.stream = p.stream;
        piece.ppid = static_cast<std::uint32_t>(p.id);  // the test's message id, checked on the way out
        piece.tsn = static_cast<std::uint32_t>(p.id);
        piece.unordered = p.unordered;
        piece.endOfRecord = p.last;
        for (std::size_t i = 0; i < p.size; ++i)
            piece.data.push_back(byteOf(p.id, p.offset + i));
        for (const auto& m : assembly.add(std::move(piece)))
            out.push_back(describe(m));
    }
    return out;
}

TEST(MessageAssembly, KeepsMessagesWholeAndInStreamOrderWhateverOrderThePiecesCome)
{
    const std::size_t max = rtc::impl::kLocalMaxMessageSize;
    struct Case {
        const char* name;
        std::vector<PieceOf> pieces;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"whole messages pass", {{1, 0, 1000, true}, {2, 0, 14, true}}, {"1:1000", "2:14"}},
        {"pieces make one message", {{1, 0, 66000, false}, {1, 66000, 66000, false}, {1, 132000, 68000, true}},
         {"1:200000"}},
        {"the advertised size exactly", {{1, 0, 200000, false}, {1, 200000, max - 200000, true}},
         {"1:" + std::to_string(max)}},
        // As seen under load: the stream's next messages before the last piece.
        {"later messages wait for the one in pieces",
         {{1, 0, 66000, false}, {1, 66000, 66000, false}, {2, 0, 1000, true}, {3, 0, 14, true},
          {1, 132000, 68000, true}},
         {"1:200000", "2:1000", "3:14"}},
        {"one byte over is refused whole, the next arrives",
         {{1, 0, 66000, false}, {1, 66000, max - 66000 + 1, true}, {2, 0, 1000, true}}, {"2:1000"}},
        {"an oversized message's tail after later messages is dropped",
         {{1, 0, 66000, false}, {1, 66000, 66000, false}, {2, 0, 1000, true}, {3, 0, 14, true},
          {1, 132000, 168000, true}, {4, 0, 10, true}},
         {"2:1000", "3:14", "4:10"}},
        {"refused once too large, later messages go at once",
         {{1, 0, 200000, false}, {1, 200000, 100000, false}, {2, 0, 1000, true}, {1, 300000, 1000, true}},
         {"2:1000"}},
        {"refused in one piece", {{1, 0, max + 1, true}, {2, 0, 5, true}}, {"2:5"}},
        {"other streams do not wait",
         {{1, 0, 66000, false}, {2, 0, 100, true, 7}, {1, 66000, 100, true}}, {"2:100", "1:66100"}},
        {"unordered messages do not wait",
         {{1, 0, 66000, false}, {2, 0, 100, true, 1, true}, {1, 66000, 100, true}}, {"2:100", "1:66100"}},
        {"pieces of two streams at once",
         {{1, 0, 66000, false}, {2, 0, 66000, false, 7}, {1, 66000, 10, true}, {2, 66000, 20, true, 7}},
         {"1:66010", "2:66020"}},
        // A new message in pieces: the old one's rest was abandoned.
        {"an abandoned message gives way to the next",
         {{1, 0, 66000, false}, {2, 0, 50, true}, {3, 0, 66000, false}, {3, 66000, 5, true}},
         {"2:50", "3:66005"}},
        {"an empty last piece ends the message", {{1, 0, 66000, false}, {1, 66000, 0, true}}, {"1:66000"}},
    };
    for (const auto& c : cases) {
        MessageAssembly assembly(max, rtc::impl::kSctpBufferSize);
        EXPECT_EQ(assemble(assembly, c.pieces), c.expected) << c.name;
    }
}

// A message whose rest never comes (abandoned under partial reliability) holds
// the stream's later messages only up to a bound, then lets them go and drops
// whatever of it still arrives.
TEST(MessageAssembly, GivesUpAMessageWhoseRestNeverComes)
{
    MessageAssembly assembly(1000, 2500);
    const auto held = assemble(assembly, {{1, 0, 600, false}, {2, 0, 1000, true}, {3, 0, 1000, true}});
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(assemble(assembly, {{4, 0, 1000, true}}), (std::vector<std::string>{"2:1000", "3:1000", "4:1000"}));
    EXPECT_EQ(assemble(assembly, {{5, 0, 10, true}, {1, 600, 10, true}, {6, 0, 10, true}}),
              (std::vector<std::string>{"5:10", "6:10"}));
}

}  // namespace
