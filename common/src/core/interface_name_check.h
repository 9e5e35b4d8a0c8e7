#pragma once
// Every call that puts an interface name into a path, an ioctl or a command
// refuses a name that cannot be one, and says so in the log.

namespace netutil {

// True (and an error line logged) when `ifname` is not a valid interface name.
bool refuseInterfaceName(const char* ifname);

}  // namespace netutil
