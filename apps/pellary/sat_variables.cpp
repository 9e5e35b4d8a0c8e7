// The parser's typed variables: a token parsed into an integer, unsigned,
// double, hex number or string. Numbers outside their 32-bit field are
// refused rather than wrapped.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sat_parser.h"

namespace {

bool parse_int(const char* text, int& out)
{
    // strtol would take an empty string as 0, so it is refused first. strtol accepts leading
    // blanks and a sign, but trailing text is refused because *end must be the NUL.
    if (!*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // The INT range test matters where long is 64 bits: "2147483648" parses without ERANGE but
    // exceeds INT_MAX and is refused.
    if (*end || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_uint(const char* text, unsigned& out)
{
    // A leading '-' is refused because strtoul would accept "-1" and negate it into a huge value.
    if (!*text || text[0] == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    // v > UINT_MAX catches values that still fit a 64-bit unsigned long, such as "4294967296".
    if (*end || errno == ERANGE || v > UINT_MAX)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

bool parse_hex(const char* text, uint32_t& out)
{
    const char* digits = text;
    // The 0x or 0X prefix is optional, and "0x" alone leaves no digits and is refused. Every
    // remaining character must be a hex digit, so signs and blanks fail; "0x1F" gives 31.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        digits += 2;
    if (!*digits)
        return false;
    for (const char* p = digits; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p)))
            return false;
    errno = 0;
    const unsigned long v = std::strtoul(digits, nullptr, 16);
    // Eight digits are the most that fit: "FFFFFFFF" gives 4294967295, while "100000000" is
    // refused.
    if (errno == ERANGE || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Stores a copy of `size` bytes as the variable's value.
int store(sat_variable* v, const void* value, std::size_t size, const char* what)
{
    // Callers have already emptied the variable, so on failure it stays with null data and size 0.
    v->data = std::malloc(size);
    if (!v->data) {
        sat_log(SAT_LOG_ERROR, "sat_set_data: Memory allocation failed for %s", what);
        return SAT_ERR_NOMEM;
    }
    std::memcpy(v->data, value, size);
    v->size = size;
    return SAT_OK;
}

}  // namespace

// A dry run: the variable is only read for its type and nothing is stored. DOUBLE, BUF_HEX and
// BUF_STRING pass without any check of the text, and unknown types give SAT_ERR_GENERAL.
int sat_validate_data(sat_variable* variable, const char* text)
{
    if (!variable || !text)
        return SAT_ERR_INVALID;
    int i;
    unsigned u;
    uint32_t h;
    switch (variable->type) {
    case SAT_TYPE_INT_DEC: return parse_int(text, i) ? SAT_OK : SAT_ERR_SYNTAX;
    case SAT_TYPE_UINT_DEC: return parse_uint(text, u) ? SAT_OK : SAT_ERR_SYNTAX;
    case SAT_TYPE_NUM_HEX: return parse_hex(text, h) ? SAT_OK : SAT_ERR_SYNTAX;
    case SAT_TYPE_DOUBLE:
    case SAT_TYPE_BUF_HEX:
    case SAT_TYPE_BUF_STRING: return SAT_OK;
    default: return SAT_ERR_GENERAL;
    }
}

int sat_set_data(sat_variable* variable, const char* text)
{
    if (!variable || !text) {
        sat_log(SAT_LOG_ERROR, "sat_set_data: Invalid parameters");
        return SAT_ERR_INVALID;
    }
    // The old value goes first, so every failure below leaves the variable empty rather than
    // holding its previous value.
    std::free(variable->data);
    variable->data = nullptr;
    variable->size = 0;
    switch (variable->type) {
    case SAT_TYPE_INT_DEC: {
        int v;
        if (!parse_int(text, v)) {
            sat_log(SAT_LOG_ERROR, "sat_set_data: Invalid integer value: '%s'", text);
            return SAT_ERR_SYNTAX;
        }
        sat_log_debug("sat_set_data: Set integer value: %d", v);
        return store(variable, &v, sizeof v, "integer");
    }
    case SAT_TYPE_UINT_DEC: {
        unsigned v;
        if (!parse_uint(text, v)) {
            sat_log(SAT_LOG_ERROR, "sat_set_data: Invalid unsigned integer value: '%s'", text);
            return SAT_ERR_SYNTAX;
        }
        sat_log_debug("sat_set_data: Set unsigned integer value: %u", v);
        return store(variable, &v, sizeof v, "unsigned integer");
    }
    case SAT_TYPE_DOUBLE: {
        // No end check: any text is accepted, and text without a leading number stores 0.0.
        const double v = std::strtod(text, nullptr);
        sat_log_debug("sat_set_data: Set double value: %lf", v);
        return store(variable, &v, sizeof v, "double");
    }
    case SAT_TYPE_NUM_HEX: {
        uint32_t v;
        if (!parse_hex(text, v)) {
            sat_log(SAT_LOG_ERROR, "sat_set_data: Invalid hex value: '%s'", text);
            return SAT_ERR_SYNTAX;
        }
        sat_log_debug("sat_set_data: Set hex value: 0x%lx", static_cast<unsigned long>(v));
        return store(variable, &v, sizeof v, "hex");
    }
    case SAT_TYPE_BUF_HEX:
        sat_log(SAT_LOG_WARNING, "sat_set_data: HEX buffer parsing not implemented");
        return SAT_ERR_GENERAL;
    case SAT_TYPE_BUF_STRING: {
        sat_log_debug("sat_set_data: Set string value: '%s'", text);
        // Stored with its NUL, so size is strlen + 1: "SM" takes 3 bytes, which is the out_size
        // sat_get_string then needs.
        return store(variable, text, std::strlen(text) + 1, "string");
    }
    default:
        sat_log(SAT_LOG_ERROR, "sat_set_data: Unknown variable type: %d", variable->type);
        return SAT_ERR_GENERAL;
    }
}

bool sat_has_data(const sat_variable* variable)
{
    // An UNKNOWN variable counts as empty even when it holds data.
    return variable && variable->data && variable->type != SAT_TYPE_UNKNOWN;
}

namespace {

template <typename T>
int get_value(const sat_variable* v, int type, T* out)
{
    if (!v || !out)
        return SAT_ERR_INVALID;
    // Empty data, a wrong type or a size other than sizeof(T) give SAT_ERR_GENERAL; null arguments
    // give SAT_ERR_INVALID.
    if (!v->data || v->type != type || v->size != sizeof(T))
        return SAT_ERR_GENERAL;
    std::memcpy(out, v->data, sizeof(T));
    return SAT_OK;
}

}  // namespace

int sat_get_int(const sat_variable* variable, int* out)
{
    return get_value(variable, SAT_TYPE_INT_DEC, out);
}

int sat_get_uint(const sat_variable* variable, unsigned* out)
{
    return get_value(variable, SAT_TYPE_UINT_DEC, out);
}

int sat_get_double(const sat_variable* variable, double* out)
{
    return get_value(variable, SAT_TYPE_DOUBLE, out);
}

int sat_get_hex(const sat_variable* variable, unsigned long* out)
{
    uint32_t v = 0;
    // The value is stored as 32 bits and widened into the caller's unsigned long. A null out
    // passes null through, so get_value returns SAT_ERR_INVALID before out is written.
    const int r = get_value(variable, SAT_TYPE_NUM_HEX, out ? &v : nullptr);
    if (r == SAT_OK)
        *out = v;
    return r;
}

int sat_get_string(const sat_variable* variable, char* out, std::size_t out_size)
{
    if (!variable || !out || out_size == 0)
        return SAT_ERR_INVALID;
    if (!variable->data || variable->type != SAT_TYPE_BUF_STRING)
        return SAT_ERR_GENERAL;
    // size includes the NUL, so a 2-character value needs out_size 3.
    if (variable->size > out_size) {
        out[0] = '\0';
        return SAT_ERR_OVERFLOW;
    }
    std::memcpy(out, variable->data, variable->size);
    return SAT_OK;
}

sat_variable* sat_find_variable(sat_variable* variables, std::size_t count, const char* name)
{
    if (!variables || !name) {
        sat_log(SAT_LOG_ERROR, "sat_find_variable: Invalid parameters");
        return nullptr;
    }
    const unsigned h = sat_hash(name);
    for (std::size_t i = 0; i < count; ++i) {
        sat_variable& v = variables[i];
        // The hash narrows the search; the name decides.
        if (v.hash != 0 && v.hash == h && v.name && std::strcmp(v.name, name) == 0) {
            sat_log_debug("sat_find_variable: Found variable '%s' by hash", name);
            return &v;
        }
        // Variables with hash 0, whether nameless or never passed through sat_init_command, are
        // matched by name alone. The first match in array order wins.
        if (v.hash == 0 && v.name && std::strcmp(v.name, name) == 0) {
            sat_log_debug("sat_find_variable: Found variable '%s' by name", name);
            return &v;
        }
    }
    sat_log_debug("sat_find_variable: Variable '%s' not found", name);
    return nullptr;
}

sat_variable* sat_find_variable_from_command(sat_command* cmd, const char* name)
{
    if (!cmd || !name) {
        sat_log(SAT_LOG_ERROR, "sat_find_variable_from_command: Invalid parameters");
        return nullptr;
    }
    // A command without variables is logged at debug level only, unlike null arguments.
    if (!cmd->variables || cmd->variable_count == 0) {
        sat_log_debug("sat_find_variable_from_command: Command has no variables");
        return nullptr;
    }
    return sat_find_variable(cmd->variables, cmd->variable_count, name);
}

void sat_print_variable(const sat_variable* v)
{
    if (!v) {
        sat_log_debug("Variable: NULL");
        return;
    }
    const char* name = v->name ? v->name : "unnamed";
    if (!v->data) {
        sat_log_debug("Variable '%s': No data", name);
        return;
    }
    // The header and the value reach the handler as two separate messages.
    sat_log_debug("Variable '%s' (%s): ", name, sat_type_str(v->type));
    switch (v->type) {
    case SAT_TYPE_INT_DEC: {
        int x = 0;
        // Each value is read with its type's size, so data must hold at least that many bytes, as
        // sat_set_data stores them.
        std::memcpy(&x, v->data, sizeof x);
        sat_log_debug("%d (%zu bytes)", x, v->size);
        break;
    }
    case SAT_TYPE_UINT_DEC: {
        unsigned x = 0;
        std::memcpy(&x, v->data, sizeof x);
        sat_log_debug("%u (%zu bytes)", x, v->size);
        break;
    }
    case SAT_TYPE_DOUBLE: {
        double x = 0;
        std::memcpy(&x, v->data, sizeof x);
        sat_log_debug("%lf (%zu bytes)", x, v->size);
        break;
    }
    case SAT_TYPE_NUM_HEX: {
        uint32_t x = 0;
        std::memcpy(&x, v->data, sizeof x);
        sat_log_debug("%lu (0x%lx) (%zu bytes)", static_cast<unsigned long>(x), static_cast<unsigned long>(x), v->size);
        break;
    }
    // Hex buffers show only their size.
    case SAT_TYPE_BUF_HEX: sat_log_debug("[HEX data] (%zu bytes)", v->size); break;
    case SAT_TYPE_BUF_STRING: sat_log_debug("'%s' (%zu bytes)", static_cast<const char*>(v->data), v->size); break;
    default: sat_log_debug("[Unknown type] (%zu bytes)", v->size); break;
    }
}
