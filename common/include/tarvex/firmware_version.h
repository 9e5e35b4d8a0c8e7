#pragma once
// The system's firmware version as one 32-bit number (1.9.1 is 0x10901).

#include <cstdint>

namespace tarvex {

struct FirmwareVersion {
    std::uint32_t number = 0;
};

}  // namespace tarvex
