#pragma once
// For fuzz targets whose code logs bad input, which is all a fuzzer sends:
// the library's logger gets the back end that drops every line before the
// first input.

#include <memory>

#include "quiet_logger.h"
#include "tarvex/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarvex::Logger::_ilogger = std::make_unique<QuietLogger>();
    return 0;
}
