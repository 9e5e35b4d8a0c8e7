#pragma once
// One network interface as a link dump reports it, with its link counters.

#include <cstdint>
#include <string>

namespace sconnman {

struct Interface {
    struct Stats {
        uint64_t rx_bytes = 0;
        uint64_t rx_packets = 0;
        uint64_t rx_errors = 0;
        uint64_t rx_dropped = 0;
        uint64_t tx_bytes = 0;
        uint64_t tx_packets = 0;
        uint64_t tx_errors = 0;
        uint64_t tx_dropped = 0;
    };

    virtual ~Interface() = default;

    uint8_t family = 0;
    uint16_t type = 0;   // ARPHRD number
    int32_t index = 0;
    uint32_t flags = 0;  // IFF_*
    uint32_t change = 0;
    uint8_t mac[6] = {};
    uint8_t broadcast[6] = {};
    char name[16] = {};  // NUL-terminated, at most 15 characters
    uint32_t mtu = 0;
    uint32_t link = 0;
    Stats stats;
    bool valid = true;
};

// The name up to its NUL.
std::string interface_name(const Interface& interface);

}  // namespace sconnman
