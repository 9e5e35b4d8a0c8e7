/*
 * Keeps the SMS bookkeeping in g_sms and gives the parser its handlers for +CMGL, +CMGR and +CMTI
 * headers and for other response lines. The header handlers store the last header in pending, and
 * handle_sms_line then logs the next PDU line under it, crediting it to the listing or to the read
 * in flight. A +CMTI notice either sends AT+CMGR at once or queues its index while start-up, a
 * resync, an out-of-step state, or another read or deletion is under way. After each parse,
 * sms_settle turns a logged read into an AT+CMGD for the same index, or puts the monitor out of
 * step when an answer may still be coming, and sms_start_next_read takes reads from the queue one
 * at a time.
 */
#include "sms_handlers.h"

#include <cstdlib>
#include <cstring>

#include "log_escape.h"
#include "pdu_codec.h"
#include "tarvex/logger.h"

using tarvex::Logger;
using tarvex::level;

SmsContext g_sms;

// Table order must match the order given in the header.
sat_command g_sms_commands[kSmsCommandCount] = {
    {nullptr, nullptr, "+CMGL", 0, handle_cmgl, nullptr, 0, 0},
    {nullptr, nullptr, "+CMGR", 0, handle_cmgr, nullptr, 0, 0},
    {nullptr, nullptr, "+CMTI", 0, handle_cmti, nullptr, 0, 0},
};

// Parser levels other than error, warning and info map to debug, and each line is flushed as soon
// as it is written.
void sat_log_bridge(int lvl, const char* text)
{
    level to = level::debug;
    switch (lvl) {
    case SAT_LOG_ERROR: to = level::err; break;
    case SAT_LOG_WARNING: to = level::warn; break;
    case SAT_LOG_INFO: to = level::info; break;
    default: break;
    }
    Logger::log(to, "%s", text);
    Logger::flush();
}

// Each token is escaped and printed as [i]|text|, and null tokens are printed as NULL.
void log_response_tokens(const char* title, int argc, char** argv)
{
    sat_log_debug("%s", title);
    for (int i = 0; i < argc; ++i)
        sat_log_debug("[%i]|%s| ", i, argv[i] ? escape_for_log(argv[i]).c_str() : "NULL");
    sat_log_debug("\n");
}

namespace {

// A storage index: 1 to 5 decimal digits.
bool parse_index(const char* text, int& index)
{
    // Rejects empty text, more than five characters or any non-digit, so atoi never sees a sign
    // and cannot overflow: "12" gives 12, while "123456" and "-1" are refused.
    const std::size_t n = std::strlen(text);
    if (n == 0 || n > 5 || std::strspn(text, "0123456789") != n)
        return false;
    index = std::atoi(text);
    return true;
}

// Sends one command from inside a handler, leaving the poll flag as found.
int send_from_handler(sat_parser* parser, const char* format, int index)
{
    const sat_io* io = parser->io;
    // Both table entries are checked for null before they are called. The flag is turned back on
    // only if it was on, so a send made during start-up leaves polling off.
    const bool was_enabled = io->poll_enabled && io->poll_enabled();
    if (io->poll_disable)
        io->poll_disable();
    const int r = sat_send_f(parser, format, index);
    if (was_enabled && io->poll_enable)
        io->poll_enable();
    return r;
}

void send_read(sat_parser* parser, int index)
{
    // The per-read flags are cleared before sending, so a header or log from an earlier read
    // cannot be credited to this one.
    g_sms.reading = index;
    g_sms.read_header = g_sms.read_logged = g_sms.read_failed = false;
    // On a failed send, reading goes back to -1 and the index is dropped, not queued again.
    if (send_from_handler(parser, "AT+CMGR=%d", index) <= 0) {
        Logger::log(level::warn, "Could not send the read of message %d; it stays on the modem", index);
        g_sms.reading = -1;
    }
}

bool in_startup(const sat_parser* parser)
{
    // Counts as start-up whenever the poll flag is off or the table has no query function.
    return !(parser->io->poll_enabled && parser->io->poll_enabled());
}

void log_message(const char* pdu)
{
    // Zero-initialised, so its fields hold no leftover text when decoding fails.
    SmsDeliverInfo info{};
    const int result = pdu_decode_deliver(pdu, &info);
    const std::string raw = escape_for_log(pdu);
    Logger::log(level::info, "=== SMS RESULT ===");
    Logger::log(level::info, "  PDU:     %s", raw.c_str());
    if (result == PDU_OK) {
        Logger::log(level::info, "  SMSC:    %s", escape_for_log(info.smsc).c_str());
        Logger::log(level::info, "  From:    %s", escape_for_log(info.sender).c_str());
        Logger::log(level::info, "  Time:    %s", escape_for_log(info.time).c_str());
        Logger::log(level::info, "  Message: %s", escape_for_log(info.message).c_str());
    } else {
        Logger::log(level::info, "  Not decoded: %s", pdu_result_str(result));
    }
    // The block must be in the file before the message may be deleted.
    Logger::flush();
}

}  // namespace

int handle_cmgl(sat_parser* parser, sat_command* cmd, int argc, char** argv)
{
    if (!parser || !cmd || !argv)
        return SAT_ERR_INVALID;
    log_response_tokens("response cmgl read -> ", argc, argv);
    // Copying the command makes its hash the pending header, so the next PDU line counts as a
    // listed message; listed is later compared with listed_logged in run_startup.
    g_sms.pending = *cmd;
    ++g_sms.listed;
    return 0;
}

int handle_cmgr(sat_parser* parser, sat_command* cmd, int argc, char** argv)
{
    if (!parser || !cmd || !argv)
        return SAT_ERR_INVALID;
    log_response_tokens("response cmgr read -> ", argc, argv);
    // A four-token header is credited only while a read is in flight, and sms_settle deletes a
    // message only when that flag is set.
    g_sms.pending = *cmd;
    // A header the tool did not ask for is logged with its message, never deleted.
    if (argc == 4 && g_sms.reading >= 0)
        g_sms.read_header = true;
    return 0;
}

int handle_cmti(sat_parser* parser, sat_command* cmd, int argc, char** argv)
{
    if (!parser || !cmd || !argv)
        return SAT_ERR_INVALID;
    log_response_tokens("response cmti read -> ", argc, argv);
    // A notice is no header: a message being read keeps its pending header.
    if (argc != 3)
        return 0;
    // Only a notice with three tokens is acted on; argv[2] is the storage index, checked by
    // parse_index before use.
    int index = 0;
    if (!parse_index(argv[2], index)) {
        Logger::log(level::warn, "Ignoring new-message notice with index '%s'", escape_for_log(argv[2]).c_str());
        return 0;
    }
    // Defers the read while anything else is in progress. The index waits in queued for
    // sms_start_next_read, which keeps at most one AT+CMGR or AT+CMGD in flight.
    if (in_startup(parser) || g_sms.resyncing || g_sms.out_of_step || g_sms.reading >= 0 || g_sms.deleting >= 0) {
        g_sms.queued.push_back(index);
        return 0;
    }
    send_read(parser, index);
    return 0;
}

int handle_sms_line(sat_parser* parser, int argc, char** argv)
{
    if (!parser || !argv)
        return SAT_ERR_INVALID;
    log_response_tokens("response -> ", argc, argv);
    // A modem error during a read marks the read failed and forgets its header, so sms_settle
    // keeps the message and does not go out of step.
    if (argc >= 1 && (std::strcmp(argv[0], "+CMS ERROR") == 0 || std::strcmp(argv[0], "+CME ERROR") == 0)) {
        if (g_sms.reading >= 0) {
            g_sms.read_failed = true;
            g_sms.pending = sat_command{};
        }
        return 0;
    }
    if (argc != 1)
        return 0;
    // A single token that contains '+' is some other response, not a PDU.
    if (std::strchr(argv[0], '+')) {
        sat_log_debug("Not PDU message, seems another response. Ignore...");
        return 0;
    }
    // With no header the line cannot be credited. During the listing it adds to listed_unread, and
    // any nonzero count stops the start-up deletion.
    if (g_sms.pending.hash == 0) {
        // A message line of the listing whose header was lost.
        if (g_sms.listing)
            ++g_sms.listed_unread;
        return 0;
    }
    const unsigned hash = g_sms.pending.hash;
    const bool listing = hash == sat_hash("+CMGL");
    if (!listing && hash != sat_hash("+CMGR") && hash != sat_hash("+CMTI"))
        return 0;
    log_message(argv[0]);
    // A read's message counts as logged only when its own header arrived for the read in flight.
    if (listing)
        ++g_sms.listed_logged;
    else if (g_sms.reading >= 0 && g_sms.read_header)
        g_sms.read_logged = true;
    // Clearing pending lets each header credit exactly one message line.
    g_sms.pending = sat_command{};
    return 0;
}

void sms_start_next_read(sat_parser* parser)
{
    // Nothing starts while the monitor is out of step or a read or deletion is in flight.
    if (g_sms.out_of_step || g_sms.reading >= 0 || g_sms.deleting >= 0 || g_sms.queued.empty())
        return;
    const int index = g_sms.queued.front();
    g_sms.queued.pop_front();
    send_read(parser, index);
}

void sms_settle(sat_parser* parser, int result)
{
    if (g_sms.reading >= 0) {
        // reading is cleared first, so the deletion sent below and the next pass see no read in
        // flight.
        const int index = g_sms.reading;
        g_sms.reading = -1;
        g_sms.pending = sat_command{};
        // The read counts only if the parse returned 0, no modem error came and its message was
        // logged. A modem error or SAT_ERR_GENERAL means the answer did arrive, so only other
        // failures, such as a timeout, set out_of_step.
        if (result != 0 || g_sms.read_failed || !g_sms.read_logged) {
            Logger::log(level::warn, "Message %d was not read (%s); it stays on the modem", index,
                        g_sms.read_failed ? "modem error" : result != 0 ? sat_result_str(result) : "no message");
            // Without its answer, or with a final result and no message, the
            // answer may still be on its way: it must not be taken for the
            // next command's.
            if (!g_sms.read_failed && result != SAT_ERR_GENERAL)
                g_sms.out_of_step = true;
            return;
        }
        // Without deletions_allowed, a logged message stays stored.
        if (!g_sms.deletions_allowed)
            return;
        g_sms.deleting = index;
        // The index deleted is the one just read; a failed send leaves the message stored.
        if (send_from_handler(parser, "AT+CMGD=%d,0", index) <= 0) {
            Logger::log(level::warn, "Could not send the deletion of message %d", index);
            g_sms.deleting = -1;
        }
        return;
    }
    if (g_sms.deleting >= 0) {
        if (result != 0)
            Logger::log(level::warn, "Deleting message %d failed (%s)", g_sms.deleting, sat_result_str(result));
        // Same rule as for reads: a failure other than SAT_ERR_GENERAL may leave its answer still
        // coming.
        if (result != 0 && result != SAT_ERR_GENERAL)
            g_sms.out_of_step = true;
        g_sms.deleting = -1;
    }
}

void sms_reset_exchange()
{
    // queued and the listing counters are left as they are; run_startup resets the counters
    // itself.
    g_sms.reading = g_sms.deleting = -1;
    g_sms.read_header = g_sms.read_logged = g_sms.read_failed = false;
    g_sms.pending = sat_command{};
    g_sms.out_of_step = g_sms.resyncing = false;
}
