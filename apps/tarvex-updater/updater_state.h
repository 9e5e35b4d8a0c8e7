#pragma once
#include <cstdint>

// Published as the state of state source 1 in the external-module record.
enum class UpdaterState : uint8_t {
    Done = 0,
    Checking = 1,
    Erasing = 2,
    Writing = 3,
    Downloading = 4,
    Error = 254,
};
