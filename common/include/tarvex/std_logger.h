#pragma once
#include "tarvex/logger.h"

namespace tarvex {

// Every line to standard output, whatever its level, with no decoration.
class StdLogger final : public LoggerI {
public:
    void log(level lvl, const char* text) override;
    void flush() override;
};

}  // namespace tarvex
