#include "sms_monitor.h"

#include <chrono>
#include <thread>

#include "serial_port.h"
#include "sms_handlers.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

namespace {

// How long the port must stay quiet before the modem counts as back in step.
constexpr int kQuietMs = 200;
constexpr int kBaudRate = 115200;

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

// Brings the modem back in step after a command lost its answer: "AT", then
// everything up to an OK and on until the port is quiet is taken as the tail
// of old answers. Messages in that tail are logged but never deleted (no
// read is in flight), and notices are queued. SAT_OK once in step.
int resync(sat_parser* parser)
{
    g_sms.resyncing = true;
    int result = sat_send_f(parser, "AT") > 0 ? sat_parse(parser, nullptr, nullptr) : SAT_ERR_IO;
    if (result == SAT_OK || result == SAT_ERR_GENERAL) {
        const int timeout = parser->timeout;
        parser->timeout = kQuietMs;
        do
            result = sat_parse(parser, nullptr, nullptr);
        while (result != SAT_ERR_TIMEOUT && result != SAT_ERR_IO);
        parser->timeout = timeout;
        if (result == SAT_ERR_TIMEOUT)
            result = SAT_OK;
    }
    g_sms.pending = sat_command{};
    g_sms.resyncing = false;
    if (result == SAT_OK) {
        g_sms.out_of_step = false;
        Logger::log(level::info, "The modem is back in step");
        Logger::flush();
    }
    return result;
}

// After a hang-up: the port is opened again by its name once a second (a
// modem that resets comes back as a new terminal under the same name), and
// the start-up exchange runs again so messages that arrived meanwhile are
// logged. Ends when that went through, or when the program stops.
void reconnect(sat_parser* parser, const std::string& path)
{
    close_port();
    g_poll_enabled = false;  // notices seen during the start-up wait for it
    while (g_running) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int fd = open_serial_port(path.c_str(), kBaudRate);
        if (fd < 0)
            continue;
        set_port_fd(fd);
        sms_reset_exchange();
        if (run_startup(parser)) {
            Logger::log(level::info, "Modem port %s open again", path.c_str());
            Logger::flush();
            g_poll_enabled = true;
            return;
        }
        close_port();
    }
}

}  // namespace

bool run_startup(sat_parser* parser)
{
    // PDU mode: messages come as hexadecimal transfer-layer octets.
    if (!exchange(parser, "AT") || !exchange(parser, "AT+CMGF=0"))
        return false;
    g_sms.listed = g_sms.listed_logged = g_sms.listed_unread = 0;
    const std::size_t dropped_before = parser->dropped_lines;
    // 4: every stored message, received or to send.
    g_sms.listing = true;
    const bool listed = exchange(parser, "AT+CMGL=4");
    g_sms.listing = false;
    g_sms.pending = sat_command{};
    if (!listed) {
        Logger::log(level::warn, "The listing of stored messages did not end with OK; stored messages are kept");
        return false;
    }
    if (!g_sms.deletions_allowed)
        return true;
    const auto dropped = static_cast<int>(parser->dropped_lines - dropped_before);
    if (dropped + g_sms.listed_unread > 0) {
        Logger::log(level::warn, "%d lines of the listing could not be read; stored messages are kept",
                    dropped + g_sms.listed_unread);
        return true;
    }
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
    if (g_sms.out_of_step)
        return resync(parser);
    sms_start_next_read(parser);
    const int result = sat_parse(parser, nullptr, nullptr);
    sms_settle(parser, result);
    return result;
}

void reader_thread(sat_parser* parser, std::string path)
{
    while (g_running) {
        if (!g_poll_enabled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (reader_pass(parser) == SAT_ERR_IO) {
            Logger::log(level::err, "Modem port I/O error; opening %s again every second", path.c_str());
            Logger::flush();
            reconnect(parser, path);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
}
