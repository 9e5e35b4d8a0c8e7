#pragma once
// The response handlers of the SMS monitor and the bookkeeping that decides
// what may be deleted: a message leaves the modem only after its block (or
// its raw PDU with the decoder's reason) is in the log, and only by the index
// of the new-message notice whose read produced it.

#include <deque>

#include "sat_parser.h"

struct SmsContext {
    sat_parser* parser = nullptr;
    sat_command pending{};  // the last +CMGL or +CMGR header; zero when none

    bool deletions_allowed = false;  // received messages reach the log

    // Start-up listing: headers seen, messages logged under them, and
    // message lines that came without a header (theirs could not be read).
    bool listing = false;
    int listed = 0;
    int listed_logged = 0;
    int listed_unread = 0;

    // After a command timed out its answer may still come: until the modem
    // is back in step, no answer is credited to a command and nothing is sent
    // but the probe that brings it back.
    bool out_of_step = false;
    bool resyncing = false;

    // Reads of announced messages, one at a time.
    std::deque<int> queued;    // +CMTI indexes waiting for their read
    int reading = -1;          // index of the AT+CMGR in flight
    bool read_header = false;  // its +CMGR header arrived
    bool read_logged = false;  // its message is in the log
    bool read_failed = false;  // the modem reported an error
    int deleting = -1;         // index of the AT+CMGD in flight
};

extern SmsContext g_sms;

// The commands the handlers answer, in table order: "+CMGL", "+CMGR", "+CMTI".
constexpr int kSmsCommandCount = 3;
extern sat_command g_sms_commands[kSmsCommandCount];

int handle_cmgl(sat_parser* parser, sat_command* cmd, int argc, char** argv);
int handle_cmgr(sat_parser* parser, sat_command* cmd, int argc, char** argv);
int handle_cmti(sat_parser* parser, sat_command* cmd, int argc, char** argv);
int handle_sms_line(sat_parser* parser, int argc, char** argv);
void log_response_tokens(const char* title, int argc, char** argv);

// The parser's log handler: its levels mapped onto the logger's.
void sat_log_bridge(int level, const char* text);

// Sends the read of the next queued notice when nothing is in flight.
void sms_start_next_read(sat_parser* parser);
// Settles the command in flight once a parse has ended with `result`: a read
// answered OK whose message is logged is followed by its deletion; a command
// left without its answer puts the monitor out of step.
void sms_settle(sat_parser* parser, int result);
// Forgets the command in flight and every header: the port was reopened.
void sms_reset_exchange();
