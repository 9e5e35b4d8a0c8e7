// pellary's side of the modem's AT port on an arbitrary byte stream: the
// start-up exchange or the reader's passes, through the real response
// handlers, the PDU decoder, the deletion bookkeeping and the resync after a
// lost answer. Whatever the modem says, nothing crashes, and a deletion goes
// out only for the read in flight whose message reached the log.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_quiet_logger.h"
#include "sat_parser.h"
#include "sms_handlers.h"
#include "sms_monitor.h"

namespace {

const uint8_t* g_data;
size_t g_left;
bool g_poll;

int feed(void* buf, int len, int)
{
    if (g_left == 0)
        return 0;
    size_t n = static_cast<size_t>(len) < g_left ? static_cast<size_t>(len) : g_left;
    std::memcpy(buf, g_data, n);
    g_data += n;
    g_left -= n;
    return static_cast<int>(n);
}

int sink(const void* data, int len, int)
{
    const std::string sent(static_cast<const char*>(data), static_cast<size_t>(len));
    int index = 0, flag = -1;
    if (std::sscanf(sent.c_str(), "AT+CMGD=%d,%d", &index, &flag) == 2 && flag == 0 &&
        (g_sms.deleting != index || !g_sms.read_header || !g_sms.read_logged || g_sms.read_failed))
        __builtin_trap();
    // The bulk deletion only after a listing read line by line and logged whole.
    if (flag == 2 && (g_sms.listed != g_sms.listed_logged || g_sms.listed_unread != 0))
        __builtin_trap();
    return len;
}

int no_op()
{
    return 0;
}
void poll_on()
{
    g_poll = true;
}
void poll_off()
{
    g_poll = false;
}
int poll_state()
{
    return g_poll;
}

const sat_io kIo = {feed, sink, no_op, no_op, no_op, poll_on, poll_off, poll_state, nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    sat_parser parser{};
    const sat_config config{1024, 0};
    if (sat_init_ex(&parser, &kIo, g_sms_commands, kSmsCommandCount, &config) != 0)
        return 0;
    parser.generic_handler = handle_sms_line;
    g_sms = SmsContext{};
    g_sms.parser = &parser;
    g_sms.deletions_allowed = true;
    const bool startup = data[0] & 1;
    g_data = data + 1;
    g_left = size - 1;
    g_poll = !startup;
    if (startup)
        run_startup(&parser);
    g_poll = true;
    for (int pass = 0; pass < 1000 && g_left > 0; ++pass)
        reader_pass(&parser);
    sat_deinit(&parser);
    g_sms = SmsContext{};
    return 0;
}
