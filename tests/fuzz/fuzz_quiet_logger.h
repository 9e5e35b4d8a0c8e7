#pragma once
// For fuzz targets built without the logger's sources: the logger's two
// statics, with a back end that drops every line (parsers log bad input,
// which is all a fuzzer sends).

#include <memory>
#include <mutex>

#include "tarvex/logger.h"

namespace {
struct QuietLogger final : tarvex::LoggerI {
    void log(tarvex::level, const char*) override {}
    void flush() override {}
};
}  // namespace

std::mutex tarvex::Logger::_mutex;
std::unique_ptr<tarvex::LoggerI> tarvex::Logger::_ilogger = std::make_unique<QuietLogger>();
