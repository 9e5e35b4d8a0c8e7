#include "sms_monitor.h"

#include <chrono>
#include <thread>

#include "serial_port.h"
#include "sms_handlers.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

bool exchange(sat_parser* parser, const char* command)
{
    const int sent = sat_send_f(parser, "%s", command);
    const int result = sent > 0 ? sat_parse(parser, nullptr, nullptr) : SAT_ERR_IO;
    if (result != 0) {
        Logger::log(level::critical, "The modem did not answer OK to %s: %s", command, sat_result_str(result));
        return false;
    }
    return true;
}

}  // namespace

bool run_startup(sat_parser* parser)
{
    // PDU mode: messages come as hexadecimal transfer-layer octets.
    if (!exchange(parser, "AT") || !exchange(parser, "AT+CMGF=0"))
        return false;
    g_sms.listed = g_sms.listed_logged = 0;
    // 4: every stored message, received or to send.
    if (!exchange(parser, "AT+CMGL=4"))
        return false;
    g_sms.pending = sat_command{};
    if (!g_sms.deletions_allowed)
        return true;
    if (g_sms.listed != g_sms.listed_logged) {
        Logger::log(level::warn, "%d of %d stored messages were not logged; stored messages are kept",
                    g_sms.listed - g_sms.listed_logged, g_sms.listed);
        return true;
    }
    // Flag 2: every read and every sent message; unread and unsent ones stay.
    return exchange(parser, "AT+CMGD=0,2");
}

int reader_pass(sat_parser* parser)
{
    sms_start_next_read(parser);
    const int result = sat_parse(parser, nullptr, nullptr);
    sms_settle(parser, result);
    return result;
}

void reader_thread(sat_parser* parser)
{
    bool io_error_logged = false;
    while (g_running) {
        if (!g_poll_enabled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (reader_pass(parser) == SAT_ERR_IO) {
            if (!io_error_logged)
                Logger::log(level::err, "Modem port I/O error; retrying every second");
            io_error_logged = true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        io_error_logged = false;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
}
