// udhcpc's output (and its event script's) decides the nameserver list:
// only whole "adding dns A.B.C.D" addresses of at most three digits per
// group are taken, whatever else the lines hold.
#include <cstdint>
#include <string>
#include <vector>

#include "dhcp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        line += static_cast<char>(data[i]);
        if (data[i] == '\n' || line.size() == 1023) {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty())
        lines.push_back(line);
    for (const std::string& server : sconnman::find_nameservers(lines)) {
        if (server.size() < 7 || server.size() > 15)
            __builtin_trap();
        int dots = 0;
        for (char c : server) {
            if (c == '.')
                ++dots;
            else if (c < '0' || c > '9')
                __builtin_trap();
        }
        if (dots != 3)
            __builtin_trap();
    }
    return 0;
}
