// The message-entry table: the system's own dialect and nothing else, so
// only these ids verify their checksum when parsed; every other message is
// checked with a CRC extra byte of 0 and relayed as it came.

#include <algorithm>
#include <iterator>

#include "mavlink/mavlink_helpers.h"

namespace {

// id, CRC extra, min length, max length, flags, target system/component offsets
constexpr mavlink_msg_entry_t kEntries[] = {
    {8000, 144, 2, 2, 0, 0, 0},     {8001, 78, 129, 129, 0, 0, 0}, {8002, 202, 16, 16, 0, 0, 0},
    {8003, 44, 1, 1, 0, 0, 0},      {8004, 136, 9, 9, 0, 0, 0},    {8005, 28, 8, 8, 0, 0, 0},
    {8006, 102, 1, 1, 0, 0, 0},     {52004, 39, 1, 1, 0, 0, 0},    {52020, 18, 16, 16, 0, 0, 0},
    {52021, 121, 1, 1, 0, 0, 0},    {52022, 183, 1, 1, 0, 0, 0},   {52023, 132, 26, 26, 0, 0, 0},
    {52024, 37, 1, 1, 0, 0, 0},     {52025, 223, 8, 8, 0, 0, 0},   {52026, 68, 1, 1, 0, 0, 0},
};

static_assert(std::is_sorted(std::begin(kEntries), std::end(kEntries),
                             [](const auto& a, const auto& b) { return a.msgid < b.msgid; }));

}  // namespace

const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid)
{
    const auto* it = std::lower_bound(std::begin(kEntries), std::end(kEntries), msgid,
                                      [](const mavlink_msg_entry_t& e, uint32_t id) { return e.msgid < id; });
    return it != std::end(kEntries) && it->msgid == msgid ? it : nullptr;
}
