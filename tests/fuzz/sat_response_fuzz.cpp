// The AT response parser on an arbitrary byte stream: lines are assembled,
// tokenized and dispatched until a final result, a full buffer or the end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sat_parser.h"

namespace {

// Input not yet handed to the parser; set per input before parsing and advanced only by feed.
const uint8_t* g_data;
size_t g_left;

int feed(void* buf, int len, int)
{
    if (g_left == 0)
        return 0;
    // Copies at most len bytes: with len 64 and 10 left, 10 are copied and returned; 0 once
    // everything is fed.
    const size_t n = static_cast<size_t>(len) < g_left ? static_cast<size_t>(len) : g_left;
    std::memcpy(buf, g_data, n);
    g_data += n;
    g_left -= n;
    return static_cast<int>(n);
}
int sink(const void*, int len, int)
{
    return len;
}
int no_op()
{
    return 0;
}
// Traps if any of the argc tokens is null or argv lacks a null at argv[argc].
int count_tokens(sat_parser*, sat_command*, int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        if (!argv[i])
            __builtin_trap();
    return argv[argc] == nullptr ? 0 : (__builtin_trap(), 0);
}
int generic(sat_parser* p, int argc, char** argv)
{
    return count_tokens(p, nullptr, argc, argv);
}

// The sink reports every byte as written.
const sat_io kIo = {feed, sink, no_op, no_op, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sat_command commands[2] = {{nullptr, nullptr, "+CMTI", 0, count_tokens, nullptr, 0, 0},
                               {nullptr, nullptr, "+CMGR", 0, count_tokens, nullptr, 0, 0}};
    sat_parser parser{};
    const sat_config config{64, 0};
    if (sat_init_ex(&parser, &kIo, commands, 2, &config) != 0)
        return 0;
    parser.generic_handler = generic;
    g_data = data;
    g_left = size;
    // Odd-sized inputs also pass the "> " prompt, so both forms of sat_parse are exercised.
    while (g_left > 0 && sat_parse(&parser, nullptr, size % 2 ? "> " : nullptr) != -2) {
    }
    sat_deinit(&parser);
    return 0;
}
