/*
 * Writes every message as one line on stdout, whatever its level; flush empties both stdout and
 * stderr.
 */
#include "tarvex/std_logger.h"

#include <cstdio>

namespace tarvex {

void StdLogger::log(level, const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

void StdLogger::flush()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace tarvex
