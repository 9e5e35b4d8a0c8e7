#pragma once
// Network interface queries and switches, and reachability probes by TCP
// and ping. None throws: failures are logged and reported by the result.
//
// Interface names are checked before use (1 to 15 characters, no "/", not
// "." or ".."): a name the kernel would cut short or a sysfs path could be
// steered with is refused, never truncated.

#include <list>
#include <string>

struct interface_info {
    char name[16];     // zero-terminated
    char ip[16];       // dotted IPv4, or "-"
    char netmask[16];  // dotted IPv4, or "-"
    int up;            // 1 when IFF_UP is set
};

// True when the name can safely name a network interface.
bool is_valid_interface_name(const char* ifname);

// Up and running (IFF_UP and IFF_RUNNING); false on any failure, unlogged.
bool is_interface_up(const char* ifname);
// Sets or clears IFF_UP only; 0, or -1.
int set_link_state(const char* ifname, int up);

// "/sys/class/net/<if>/qmi/raw_ip": 1 on, 0 off, -1 on failure.
int check_raw_ip(const char* ifname);
// Writes "Y" there; -1 also when the kernel refuses the value.
int set_raw_ip(const char* ifname);

// TCP connect to a dotted IPv4 address within 3 seconds, bound to `ifname`
// when it is given and not empty; 0 on success, else -1. With `stopping`, a
// connect in progress is given up (-1) as soon as it returns true.
int tcp_ping_iface(const char* ip, int port, const char* ifname, bool (*stopping)() = nullptr);
// Tries "IP:PORT" targets in order; true at the first that connects.
// Malformed targets are logged and skipped. `stopping` as above; once it
// returns true no further target is tried.
bool is_tcp_connected_iface(const std::list<std::string>& targets, const char* ifname,
                            bool (*stopping)() = nullptr);

// Length of the leading run of one bits; 0 for "-" or a non-address.
int netmask_to_cidr(const char* netmask);

// Fills up to `capacity` records for the interfaces other than loopback;
// the number filled, or -1.
int get_network_interfaces(interface_info* interfaces, int capacity);

// One echo request, answer awaited 3 seconds; the command's status, or -1
// when the host or interface is refused and nothing is run.
int ping(const char* host);
int ping_iface(const char* host, const char* ifname);
bool is_connected(const std::list<std::string>& hosts);
bool is_connected_iface(const std::list<std::string>& hosts, const char* ifname);

// Runs "/usr/bin/update_metric.sh <if> <metric>"; its status, or -1.
int update_metric(const char* ifname, int metric);
