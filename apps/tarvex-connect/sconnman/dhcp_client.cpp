#include "dhcp_client.h"

#include "command_runner.h"
#include "log.h"
#include "tarvex/command_runner.h"

namespace sconnman {

namespace {

// udhcpc sends up to three discover packets, and after an offer up to three
// requests, `timeout` seconds apart; on a link that is down (or goes down
// under it) it never ends, "-n" notwithstanding. Past its own time, with
// `retry` and a margin for its event script on a busy machine, the attempt
// is ended and counts as failed: the caller tries again later.
constexpr int kPacketsPerLease = 6;
constexpr std::chrono::seconds kScriptMargin{5};

}  // namespace

std::chrono::milliseconds UdhcpcDHCPClient::limit() const
{
    return std::chrono::seconds(kPacketsPerLease * timeout + retry) + kScriptMargin;
}

int UdhcpcDHCPClient::acquire(const Interface& interface)
{
    // Interface names may hold any byte but "/" and blanks: the name reaches
    // the shell as one quoted word.
    const std::string name = shell_quote(interface_name(interface));
    char command[1024];
    const int n = std::snprintf(command, sizeof command, "udhcpc -i %s -T %i -A %i -n -q -f", name.c_str(), timeout,
                                retry);
    RunResult result;
    if (n >= 1 && n <= 1023)
        result = run_command_capture(command, limit());

    if (result.status != 0)
        log(kError, "acquired dhcp failed");
    else
        log(kDebug, "acquired dhcp successful");

    nameservers = find_nameservers(result.lines);
    for (const std::string& server : nameservers)
        log(kDebug, "DNS nameserver found: '%s'", server.c_str());
    return result.status;
}

}  // namespace sconnman
