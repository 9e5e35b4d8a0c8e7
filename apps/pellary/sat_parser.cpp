// Line assembly, tokenizing and dispatch of the AT response parser, and the
// locked reads and writes it makes through the caller's I/O table.

#include "sat_parser.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Used by sat_init: 1024 bytes of line buffer, so lines of at most 1023 characters, and 1000 ms
// for each I/O call.
const sat_config sat_default_config = {1024, 1000};

int sat_init_ex(sat_parser* parser, const sat_io* io, sat_command* commands, std::size_t count,
                const sat_config* config)
{
    // Commands may be null only with a count of zero. The four callbacks checked next are the only
    // sat_io members this file calls.
    if (!parser || !io || !config || (!commands && count > 0)) {
        sat_log(SAT_LOG_ERROR, "sat_init_ex: Invalid parameters");
        return SAT_ERR_INVALID;
    }
    if (!io->read || !io->write || !io->lock || !io->unlock) {
        sat_log(SAT_LOG_ERROR, "sat_init_ex: Missing required I/O callbacks");
        return SAT_ERR_INVALID;
    }
    // The fields are filled before the allocation, so on SAT_ERR_NOMEM the parser holds a null
    // buffer, which sat_parse refuses. A buffer_size of 0 also ends in SAT_ERR_NOMEM.
    parser->io = io;
    parser->buffer_size = config->buffer_size;
    parser->timeout = config->timeout;
    parser->commands = commands;
    parser->command_count = count;
    parser->generic_handler = nullptr;
    parser->dropped_lines = 0;
    parser->buffer = config->buffer_size ? static_cast<char*>(std::calloc(config->buffer_size, 1)) : nullptr;
    if (!parser->buffer) {
        sat_log(SAT_LOG_ERROR, "sat_init_ex: Failed to allocate buffer of size %zu", config->buffer_size);
        return SAT_ERR_NOMEM;
    }
    // Rerunning sat_init_command with each command's own variables, count and handler keeps them
    // while it fills the name and variable hashes and resets values and state.
    for (std::size_t i = 0; i < count; ++i)
        sat_init_command(&commands[i], commands[i].variables, commands[i].variable_count, commands[i].handler);
    sat_log(SAT_LOG_INFO, "sat_init_ex: Parser initialized with buffer size %zu, %zu commands", parser->buffer_size,
            count);
    return SAT_OK;
}

int sat_init(sat_parser* parser, const sat_io* io, sat_command* commands, std::size_t count)
{
    return sat_init_ex(parser, io, commands, count, &sat_default_config);
}

void sat_init_command(sat_command* cmd, sat_variable* variables, std::size_t count, sat_handler handler)
{
    if (!cmd) {
        sat_log(SAT_LOG_ERROR, "sat_init_command: NULL command");
        return;
    }
    cmd->handler = handler;
    cmd->variables = variables;
    // Null variables force a count of zero whatever count says, so later loops never touch the
    // array.
    cmd->variable_count = variables ? count : 0;
    // Hash 0 marks a nameless command, which sat_find_command never matches because it also
    // requires a name.
    cmd->hash = cmd->name ? sat_hash(cmd->name) : 0;
    for (std::size_t i = 0; i < cmd->variable_count; ++i) {
        sat_variable& v = variables[i];
        // A variable hash of 0 makes sat_find_variable compare by name alone.
        v.hash = v.name ? sat_hash(v.name) : 0;
        // Set to null without freeing: sat_deinit_command is what releases stored values, so this
        // belongs before any value is set.
        v.data = nullptr;
        v.size = 0;
    }
    cmd->state = 0;
    sat_log_debug("sat_init_command: Command initialized with %zu variables", cmd->variable_count);
}

void sat_deinit_command(sat_command* cmd)
{
    if (!cmd) {
        sat_log(SAT_LOG_WARNING, "sat_deinit_command: NULL command");
        return;
    }
    sat_log_debug("sat_deinit_command: Deinitializing command");
    for (std::size_t i = 0; cmd->variables && i < cmd->variable_count; ++i) {
        std::free(cmd->variables[i].data);
        cmd->variables[i].data = nullptr;
        cmd->variables[i].size = 0;
    }
    // Everything but state is zeroed, name and handler included, so a deinitialized command
    // matches no response until it gets a name and sat_init_command again.
    const uintptr_t state = cmd->state;
    *cmd = sat_command{};
    cmd->state = state;
}

void sat_deinit(sat_parser* parser)
{
    if (!parser) {
        sat_log(SAT_LOG_WARNING, "sat_deinit: NULL object");
        return;
    }
    sat_log(SAT_LOG_INFO, "sat_deinit: Deinitializing parser");
    // The commands array and the parser struct belong to the caller and stay allocated; only
    // stored values and the line buffer are freed.
    for (std::size_t i = 0; parser->commands && i < parser->command_count; ++i)
        sat_deinit_command(&parser->commands[i]);
    std::free(parser->buffer);
    // The null buffer makes a later sat_parse return SAT_ERR_INVALID instead of touching freed
    // memory.
    parser->buffer = nullptr;
    sat_log(SAT_LOG_INFO, "sat_deinit: Parser deinitialized");
}

int sat_write(sat_parser* parser, const void* data, int len)
{
    if (!parser || !parser->io || !data || len < 0) {
        sat_log(SAT_LOG_ERROR, "sat_write: Invalid parameters");
        return SAT_ERR_INVALID;
    }
    // Each I/O call is bracketed by the caller's lock; a lock failure returns SAT_ERR_IO without
    // writing.
    if (parser->io->lock() != 0) {
        sat_log(SAT_LOG_ERROR, "sat_write: Failed to acquire lock");
        return SAT_ERR_IO;
    }
    const int n = parser->io->write(data, len, parser->timeout);
    // The result of unlock is ignored. The callback's count or error is returned unchanged, and 0
    // and negatives are both logged as errors.
    parser->io->unlock();
    if (n > 0)
        sat_log_debug("sat_write: Wrote %zd bytes", static_cast<ssize_t>(n));
    else
        sat_log(SAT_LOG_ERROR, "sat_write: Write error, returned %zd", static_cast<ssize_t>(n));
    return n;
}

int sat_read(sat_parser* parser, void* buf, int len)
{
    if (!parser || !parser->io || !buf || len < 0) {
        sat_log(SAT_LOG_ERROR, "sat_read: Invalid parameters");
        return SAT_ERR_INVALID;
    }
    if (parser->io->lock() != 0) {
        sat_log(SAT_LOG_ERROR, "sat_read: Failed to acquire lock");
        return SAT_ERR_IO;
    }
    const int n = parser->io->read(buf, len, parser->timeout);
    parser->io->unlock();
    // 0 is the read callback's timeout result and passes through as is, not as SAT_ERR_TIMEOUT;
    // only sat_parse converts it.
    if (n == 0)
        sat_log_debug("sat_read: No data available");
    return n;
}

namespace {

// Sends text that already ends in CR LF.
int send_line(sat_parser* parser, const char* text, std::size_t len)
{
    // No terminator is added here; both callers append CR LF themselves.
    return sat_write(parser, text, static_cast<int>(len));
}

}  // namespace

int sat_send(sat_parser* parser, const char* command, int len)
{
    if (!parser || !command || len < 0) {
        sat_log(SAT_LOG_ERROR, "sat_send: Invalid parameters");
        return SAT_ERR_INVALID;
    }
    // Built from exactly len bytes, so command needs no NUL, and unlike sat_send_f there is no
    // size limit.
    std::string line(command, static_cast<std::size_t>(len));
    sat_log(SAT_LOG_INFO, "sat_send: Sending command: %s", line.c_str());
    // The log above shows the command without CR LF; the line sent is len + 2 bytes.
    line += "\r\n";
    return send_line(parser, line.data(), line.size());
}

int sat_send_f(sat_parser* parser, const char* format, ...)
{
    if (!parser || !format) {
        sat_log(SAT_LOG_ERROR, "sat_send_f: Invalid parameters");
        return SAT_ERR_INVALID;
    }
    char line[SAT_SEND_BUFFER];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length it wanted even when it cut the text, so n detects
    // overflow. With 512 bytes n may be at most 509, leaving line[509..511] for CR, LF and NUL; n
    // = 510 returns SAT_ERR_OVERFLOW.
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Room for CR LF and the NUL; a cut command would be another command.
    if (n < 0 || static_cast<std::size_t>(n) + 3 > sizeof line) {
        sat_log(SAT_LOG_ERROR, "sat_send_f: Command too long (%d characters)", n);
        return SAT_ERR_OVERFLOW;
    }
    line[n] = '\r';
    line[n + 1] = '\n';
    line[n + 2] = '\0';
    sat_log_debug("sat_send_f: Sending command: %s", line);
    return send_line(parser, line, static_cast<std::size_t>(n) + 2);
}

sat_command* sat_find_command(sat_parser* parser, const char* prefix)
{
    if (!parser || !prefix)
        return nullptr;
    // Nameless commands never match, and with duplicate names the first in array order wins.
    const unsigned h = sat_hash(prefix);
    for (std::size_t i = 0; parser->commands && i < parser->command_count; ++i) {
        sat_command* cmd = &parser->commands[i];
        if (cmd->hash == h && cmd->name && std::strcmp(cmd->name, prefix) == 0) {
            sat_log_debug("sat_find_command: Found command for response '%s'", prefix);
            return cmd;
        }
    }
    sat_log_debug("sat_find_command: No command found for response '%s'", prefix);
    return nullptr;
}

namespace {

// Splits a response line at ',' and ':' outside double quotes; a backslash
// makes the next character literal. Leading blanks of a token are dropped.
// A separator at the end of the line leaves an empty last token. False when
// the line holds more than SAT_MAX_TOKENS - 1 tokens.
bool tokenize(const char* line, std::vector<std::string>& tokens)
{
    std::string current;
    bool started = false, quoted = false, escaped = false, separated = false;
    auto push = [&]() {
        // Refuses once 127 tokens are held, so argv in parse_response_line, with its closing null,
        // never needs more than SAT_MAX_TOKENS slots.
        if (tokens.size() + 1 >= static_cast<std::size_t>(SAT_MAX_TOKENS))
            return false;
        tokens.push_back(current);
        current.clear();
        // escaped needs no reset: a separator is only reached while escaped is false.
        started = quoted = false;
        return true;
    };
    for (const char* p = line; *p; ++p) {
        const char c = *p;
        const unsigned char u = static_cast<unsigned char>(c);
        if (escaped) {
            current += c;
            escaped = false;
        } else if (c == '\\') {
            // The backslash and the character after it both stay in the token; nothing is
            // unescaped here.
            current += c;
            escaped = started = true;
        } else if (c == '"') {
            // Quotes stay in the token, and separators between them are kept as text.
            current += c;
            quoted = !quoted;
            started = true;
        } else if ((c == ',' || c == ':') && !quoted) {
            if (!push())
                return false;
            separated = true;
        } else if (!started && std::isspace(u)) {
            continue;
        } else {
            current += c;
            started = true;
        }
    }
    // A blank-only line yields no tokens, which parse_response_line reports as a handled line.
    if (!current.empty() || separated)
        return push();
    return true;
}

}  // namespace

int parse_response_line(sat_parser* parser, sat_command* provided, const char* line, const char* custom_ok)
{
    if (!parser || !line) {
        sat_log(SAT_LOG_ERROR, "parse_response_line: Invalid parameters");
        return SAT_ERR_INVALID;
    }
    sat_log_debug("parse_response_line: Parsing line: '%s'", line);
    // Final results must match the whole line exactly, so "OK " or "+OK" go on to tokenizing.
    // custom_ok is tried first and also ends parsing as success.
    if (custom_ok && std::strcmp(line, custom_ok) == 0) {
        sat_log_debug("parse_response_line: Custom OK status received");
        return 0;
    }
    if (std::strcmp(line, "OK") == 0) {
        sat_log_debug("parse_response_line: OK received");
        return 0;
    }
    if (std::strcmp(line, "ERROR") == 0) {
        sat_log(SAT_LOG_ERROR, "parse_response_line: ERROR received");
        return -1;
    }

    std::vector<std::string> tokens;
    if (!tokenize(line, tokens)) {
        sat_log(SAT_LOG_WARNING, "parse_response_line: Too many tokens (max %d)", SAT_MAX_TOKENS);
        // The line is lost, not handled. Callers see it only through dropped_lines, since
        // sat_parse keeps reading after -3.
        ++parser->dropped_lines;
        return SAT_ERR_OVERFLOW;
    }
    if (tokens.empty())
        return 1;
    // argv points into the token strings and stays valid only during the handler call. Handlers
    // may change characters in place but must not keep the pointers; argv[argc] is null.
    std::vector<char*> argv;
    argv.reserve(tokens.size() + 1);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        sat_log_debug("parse_response_line: Token[%zu]: '%s'", i, tokens[i].c_str());
        argv.push_back(tokens[i].data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(tokens.size());

    // The command registered under the first token goes first, then the caller's provided command,
    // then the generic handler. A registered command without a handler swallows the line without
    // falling through. Handler results are ignored.
    if (sat_command* cmd = sat_find_command(parser, argv[0])) {
        sat_log_debug("parse_response_line: Found handler for command '%s'", argv[0]);
        if (cmd->handler)
            cmd->handler(parser, cmd, argc, argv.data());
    } else if (provided && provided->handler) {
        sat_log_debug("parse_response_line: Using provided command handler");
        provided->handler(parser, provided, argc, argv.data());
    } else if (parser->generic_handler) {
        sat_log_debug("parse_response_line: Using generic response handler");
        parser->generic_handler(parser, argc, argv.data());
    } else {
        sat_log(SAT_LOG_WARNING, "parse_response_line: No handler found for response");
    }
    return 1;
}

int sat_parse(sat_parser* parser, sat_command* provided, const char* custom_ok)
{
    if (!parser) {
        sat_log(SAT_LOG_ERROR, "sat_parse: NULL object");
        return SAT_ERR_INVALID;
    }
    // Below 2 bytes there is no room for a character and its NUL, and buffer_size - 1 below would
    // wrap for 0.
    if (!parser->buffer || parser->buffer_size < 2) {
        sat_log(SAT_LOG_ERROR, "sat_parse: Buffer not initialized");
        return SAT_ERR_INVALID;
    }
    std::memset(parser->buffer, 0, parser->buffer_size);
    sat_log_debug("sat_parse: Starting response parsing");
    std::size_t length = 0;
    for (;;) {
        char c = 0;
        // The lock is taken for each byte, so other callers can write between the bytes of a
        // response.
        if (parser->io->lock() != 0) {
            sat_log(SAT_LOG_ERROR, "sat_read: Failed to acquire lock");
            return SAT_ERR_IO;
        }
        const int n = parser->io->read(&c, 1, parser->timeout);
        parser->io->unlock();
        if (n < 0)
            return SAT_ERR_IO;
        // A timeout between any two bytes ends the parse, even in the middle of a line, and the
        // partial line is discarded.
        if (n == 0) {
            sat_log_debug("sat_read: No data available");
            sat_log_debug("sat_parse: Read timeout or EOF");
            return SAT_ERR_TIMEOUT;
        }
        // Checked before CR and LF are examined, with room kept for the NUL. With 1024 bytes a
        // line holds at most 1023 characters, and the byte after the 1023rd, even its LF, returns
        // SAT_ERR_OVERFLOW.
        if (length >= parser->buffer_size - 1) {
            sat_log(SAT_LOG_ERROR, "sat_parse: Buffer overflow detected");
            return SAT_ERR_OVERFLOW;
        }
        if (c == '\r')
            continue;
        if (c != '\n') {
            parser->buffer[length++] = c;
            continue;
        }
        // Empty lines, such as the one between two CR LF pairs, are skipped.
        if (length == 0)
            continue;
        parser->buffer[length] = '\0';
        sat_log_debug("sat_parse: Complete line: %s", parser->buffer);
        const int r = parse_response_line(parser, provided, parser->buffer, custom_ok);
        // Results 1 and -3 keep the loop reading; only the final results end it.
        if (r == 0) {
            sat_log_debug("sat_parse: Parsing completed successfully");
            return 0;
        }
        if (r == -1) {
            sat_log(SAT_LOG_ERROR, "sat_parse: Parsing completed with error");
            return -1;
        }
        // Bytes past length are still zero from the first memset, so clearing the used part keeps
        // the whole buffer zeroed for the next line.
        std::memset(parser->buffer, 0, length);
        length = 0;
    }
}
