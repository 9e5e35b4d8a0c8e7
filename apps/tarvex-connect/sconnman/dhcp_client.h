#pragma once
// DHCP lease on an interface through busybox udhcpc run in the foreground.

#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "interface.h"

namespace sconnman {

class DHCPClient {
public:
    virtual ~DHCPClient() = default;
    // 0 when a lease was obtained.
    virtual int acquire(const Interface& interface) = 0;
};

class UdhcpcDHCPClient final : public DHCPClient {
public:
    UdhcpcDHCPClient(int timeout, int retry) : timeout(timeout), retry(retry) {}

    // Runs "udhcpc -i <name> -T <timeout> -A <retry> -n -q -f" with the name
    // quoted for the shell; udhcpc's exit code (a killed run is a failure).
    // A run still going after limit() is ended and is a failure.
    int acquire(const Interface& interface) override;
    // How long one lease attempt may take.
    std::chrono::milliseconds limit() const;

    int timeout;  // seconds between discover packets
    int retry;    // seconds before trying again after a failure
    std::list<std::string> nameservers;  // from the last acquire
};

// The addresses of the "adding dns A.B.C.D" lines, in order.
std::list<std::string> find_nameservers(const std::vector<std::string>& lines);

}  // namespace sconnman
