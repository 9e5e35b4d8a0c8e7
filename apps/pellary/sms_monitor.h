#pragma once
// The two phases of the monitor: the start-up exchange on the main thread,
// then the reader thread that parses the port for as long as it runs.

#include <string>

#include "sat_parser.h"

// AT, PDU mode, the listing of every stored message and, once every line of
// the listing was read and all of its messages are in the log, the deletion
// of the read and sent ones. False when the modem does not answer OK.
bool run_startup(sat_parser* parser);

// One pass of the reader: the next queued read, a parse, then its outcome.
int reader_pass(sat_parser* parser);
// Parses while the running flag is set and the poll flag is on. After an I/O
// error (a modem that hung up) it opens `path` again once a second and runs
// the start-up exchange on it before parsing on.
void reader_thread(sat_parser* parser, std::string path);
