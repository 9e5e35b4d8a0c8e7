#pragma once
// A minimal SNTP client that can set the system clock and the time zone.
// Diagnostics go to stdout and stderr, not to the logger.

#include <ctime>

// SO_RCVTIMEO then SO_SNDTIMEO in whole seconds; 0, or -1.
int set_socket_timeout(int fd, int seconds);

// Asks `server` (port 123) for the time. The server's transmit time as Unix
// seconds, or 0 when no usable answer came. `offset`, when given, receives
// the server time minus the midpoint of the local send and receive times.
time_t get_ntp_time(const char* server, double* offset);

// settimeofday to `seconds`; 0, or -1.
int set_system_time(long seconds);

// Points "/etc/localtime" at "/usr/share/zoneinfo/<zone>" (replaced in one
// step) and sets TZ; 0, or -1 for a missing or malformed zone.
int set_timezone(const char* zone);

// Command entry: argv[1] is the server (a public pool when absent). Sets the
// clock and the zone "Europe/Moscow" only when run by root. Exit code 0 or 1.
int ntp_client(int argc, char** argv);
