#pragma once
// For fuzz targets built without the logger's sources: the logger's two
// statics, with the back end that drops every line.

#include <memory>
#include <mutex>

#include "quiet_logger.h"
#include "tarvex/logger.h"

std::mutex tarvex::Logger::_mutex;
std::unique_ptr<tarvex::LoggerI> tarvex::Logger::_ilogger = std::make_unique<QuietLogger>();
