// The parser's log hook, its hash and its code-to-text tables.

#include <cstdarg>
#include <cstdio>

#include "sat_parser.h"

namespace {
sat_log_handler g_log_handler = nullptr;

// Formats into a fixed 1024-byte buffer, so the handler gets at most 1023 characters plus the NUL.
// Without a handler nothing is formatted and the message is lost.
void vlog(int level, const char* format, va_list args)
{
    if (!g_log_handler)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    g_log_handler(level, text);
}
}  // namespace

void sat_set_log_handler(sat_log_handler handler)
{
    g_log_handler = handler;
    // Logged after the store, so the new handler receives this line as its first message. Passing
    // null silences all logging, this line included.
    sat_log(SAT_LOG_INFO, "sat_set_log_handler: Custom log handler set");
}

void sat_log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void sat_log_debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlog(SAT_LOG_DEBUG, format, args);
    va_end(args);
}

unsigned sat_hash(const char* text)
{
    // Starts at 5381 and does h = h * 33 + byte over the unsigned bytes, wrapping modulo 2^32: for
    // "A" that is 5381 * 33 + 65 = 177638. Null and empty text both give 5381.
    uint32_t h = 5381;
    if (text)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
            h = h * 33 + *p;
    return h;
}

// The -1 that sat_parse returns on ERROR equals SAT_ERR_GENERAL and so reads as "General error";
// codes outside the enum give "Unknown error".
const char* sat_result_str(int code)
{
    switch (code) {
    case SAT_OK: return "Success";
    case SAT_IN_PROGRESS: return "Operation in progress";
    case SAT_ERR_GENERAL: return "General error";
    case SAT_ERR_TIMEOUT: return "Timeout error";
    case SAT_ERR_OVERFLOW: return "Buffer overflow";
    case SAT_ERR_NOMEM: return "Memory allocation error";
    case SAT_ERR_SYNTAX: return "Syntax error";
    case SAT_ERR_IO: return "I/O error";
    case SAT_ERR_INVALID: return "Invalid parameter";
    case SAT_ERR_NOT_FOUND: return "Not found";
    default: return "Unknown error";
    }
}

const char* sat_type_str(int type)
{
    switch (type) {
    case SAT_TYPE_INT_DEC: return "int_dec";
    case SAT_TYPE_UINT_DEC: return "uint_dec";
    case SAT_TYPE_DOUBLE: return "double";
    case SAT_TYPE_NUM_HEX: return "num_hex";
    case SAT_TYPE_BUF_HEX: return "buf_hex";
    case SAT_TYPE_BUF_STRING: return "buf_string";
    case SAT_TYPE_UNKNOWN: return "unknown";
    default: return "invalid";
    }
}
