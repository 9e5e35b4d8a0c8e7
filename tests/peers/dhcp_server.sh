#!/bin/sh
# busybox udhcpd in a network namespace, serving addresses and DNS servers but
# no router, so a client gets no default route (and sends nothing beyond it).
# DHCP_ROUTES ("NET/BITS GATEWAY", comma-separated) hands out routes to those
# networks alone.
# usage: [DHCP_ROUTES=...] dhcp_server.sh NETNS IFACE FIRST LAST LEASE_FILE DNS...
set -e
ns=$1 iface=$2 first=$3 last=$4 leases=$5
shift 5
conf=$(mktemp /tmp/udhcpd.XXXXXX.conf)
{
    echo "start $first"
    echo "end $last"
    echo "interface $iface"
    echo "lease_file $leases"
    echo "opt subnet 255.255.255.0"
    echo "opt lease 3600"
    [ $# -gt 0 ] && echo "opt dns $*"
    if [ -n "${DHCP_ROUTES:-}" ]; then echo "opt staticroutes $DHCP_ROUTES"; fi
} > "$conf"
touch "$leases"
echo "serving $first-$last on $iface"
exec ip netns exec "$ns" busybox udhcpd -f "$conf"
