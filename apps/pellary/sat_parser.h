#pragma once
// The AT response parser: sends commands to a modem's AT port, assembles its
// output into lines, recognises the final result codes, splits information
// lines into tokens and hands them to the handler registered for the line's
// prefix. The port itself stays outside: the caller supplies a table of I/O
// callbacks. Plain structures and negative result codes; nothing throws.

#include <cstddef>
#include <cstdint>

// Result codes.
enum : int {
    SAT_OK = 0,
    SAT_IN_PROGRESS = 1,
    SAT_ERR_GENERAL = -1,
    SAT_ERR_TIMEOUT = -2,
    SAT_ERR_OVERFLOW = -3,
    SAT_ERR_NOMEM = -4,
    SAT_ERR_SYNTAX = -5,
    SAT_ERR_IO = -6,
    SAT_ERR_INVALID = -7,
    SAT_ERR_NOT_FOUND = -8,
};

// Levels handed to the log handler.
enum : int { SAT_LOG_ERROR = 0, SAT_LOG_WARNING = 1, SAT_LOG_INFO = 2, SAT_LOG_DEBUG = 3 };

// Variable types.
enum : int {
    SAT_TYPE_INT_DEC = 0,
    SAT_TYPE_UINT_DEC = 1,
    SAT_TYPE_DOUBLE = 2,
    SAT_TYPE_NUM_HEX = 3,
    SAT_TYPE_BUF_HEX = 4,
    SAT_TYPE_BUF_STRING = 5,
    SAT_TYPE_UNKNOWN = 6,
};

constexpr int SAT_MAX_TOKENS = 128;          // slots; at most 127 tokens per line
constexpr std::size_t SAT_SEND_BUFFER = 512;  // command text + CR LF + NUL

struct sat_parser;
struct sat_command;

using sat_handler = int (*)(sat_parser*, sat_command*, int argc, char** argv);
using sat_generic_handler = int (*)(sat_parser*, int argc, char** argv);
using sat_log_handler = void (*)(int level, const char* text);

struct sat_config {
    std::size_t buffer_size;  // bytes of the line buffer
    int timeout;              // milliseconds handed to every read and write
};

struct sat_io {
    int (*read)(void* buf, int len, int timeout_ms);         // > 0 bytes, 0 timeout, < 0 I/O error
    int (*write)(const void* buf, int len, int timeout_ms);  // > 0 bytes, <= 0 failure
    int (*lock)();
    int (*unlock)();
    int (*trylock)();
    void (*poll_enable)();
    void (*poll_disable)();
    int (*poll_enabled)();
    int (*wait_until)(int (*fn)(int), int arg, int limit_us);
    unsigned (*hash)(const char*);
};

struct sat_variable {
    const char* name;
    unsigned hash;
    int type;
    void* data;  // heap copy of the value, null when empty
    std::size_t size;
};

struct sat_command {
    void* reserved0;
    void* reserved1;
    const char* name;  // response prefix such as "+CMTI", may be null
    uint32_t hash;     // sat_hash(name), 0 without a name
    sat_handler handler;
    sat_variable* variables;
    std::size_t variable_count;
    uintptr_t state;
};

struct sat_parser {
    const sat_io* io;
    std::size_t buffer_size;
    char* buffer;
    int timeout;
    sat_command* commands;
    std::size_t command_count;
    sat_generic_handler generic_handler;
    // Lines dropped unread because they held too many tokens: a caller that
    // must know it saw every line of an answer compares this before and after.
    std::size_t dropped_lines;
};

extern const sat_config sat_default_config;  // {1024, 1000}

// Set-up and release.
int sat_init_ex(sat_parser* parser, const sat_io* io, sat_command* commands, std::size_t count,
                const sat_config* config);
int sat_init(sat_parser* parser, const sat_io* io, sat_command* commands, std::size_t count);
void sat_init_command(sat_command* cmd, sat_variable* variables, std::size_t count, sat_handler handler);
void sat_deinit_command(sat_command* cmd);
void sat_deinit(sat_parser* parser);

// One locked call of the write or read callback.
int sat_write(sat_parser* parser, const void* data, int len);
int sat_read(sat_parser* parser, void* buf, int len);
// A command followed by CR LF. sat_send_f refuses with -3 a command that does
// not fit its 512-byte buffer: a cut command would be another command.
int sat_send(sat_parser* parser, const char* command, int len);
int sat_send_f(sat_parser* parser, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads and handles lines until a final result: 0 OK (or custom_ok), -1 ERROR,
// -2 nothing within the timeout, -3 overlong line, -6 I/O error.
int sat_parse(sat_parser* parser, sat_command* provided, const char* custom_ok);
// 0 final success, -1 final error, 1 line handled, -3 too many tokens.
int parse_response_line(sat_parser* parser, sat_command* provided, const char* line, const char* custom_ok);
// The command whose name equals the prefix; the hash only narrows the search.
sat_command* sat_find_command(sat_parser* parser, const char* prefix);

// Typed variables.
int sat_set_data(sat_variable* variable, const char* text);
int sat_validate_data(sat_variable* variable, const char* text);
bool sat_has_data(const sat_variable* variable);
int sat_get_int(const sat_variable* variable, int* out);
int sat_get_uint(const sat_variable* variable, unsigned* out);
int sat_get_double(const sat_variable* variable, double* out);
int sat_get_hex(const sat_variable* variable, unsigned long* out);
// -3 (and an empty out) when the text and its NUL do not fit out_size bytes.
int sat_get_string(const sat_variable* variable, char* out, std::size_t out_size);
sat_variable* sat_find_variable(sat_variable* variables, std::size_t count, const char* name);
sat_variable* sat_find_variable_from_command(sat_command* cmd, const char* name);
void sat_print_variable(const sat_variable* variable);

// Logging, hashing, texts.
void sat_set_log_handler(sat_log_handler handler);
void sat_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void sat_log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
unsigned sat_hash(const char* text);
const char* sat_result_str(int code);
const char* sat_type_str(int type);
