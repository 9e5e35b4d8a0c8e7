#pragma once
// A logger back end that drops every line: parsers log bad input, which is
// all a fuzzer sends.

#include "tarvex/logger.h"

namespace {
struct QuietLogger final : tarvex::LoggerI {
    void log(tarvex::level, const char*) override {}
    void flush() override {}
};
}  // namespace
