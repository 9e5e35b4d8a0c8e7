/*
 * Quotes text for a POSIX shell: wraps it in single quotes and turns each ' into '\''.
 */
#include <string>
#include <string_view>

#include "tarvex/command_runner.h"

std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}
