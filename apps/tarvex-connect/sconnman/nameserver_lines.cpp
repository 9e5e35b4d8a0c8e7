/*
 * Collects DNS server addresses from udhcpc output lines. Each line yields at most its first
 * match, and any groups of one to three digits pass.
 */
#include <regex>

#include "dhcp_client.h"

namespace sconnman {

std::list<std::string> find_nameservers(const std::vector<std::string>& lines)
{
    static const std::regex kDns(R"(adding dns (\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
    std::list<std::string> found;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, kDns))
            found.push_back(match[1].str());
    }
    return found;
}

}  // namespace sconnman
