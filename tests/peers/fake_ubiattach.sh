#!/bin/sh
# Stands for ubiattach: "ubiattach -p /dev/mtdN" records the call and marks
# the device attached in /tmp/ubi/attached (read by the mount double).
mkdir -p /tmp/ubi
echo "ubiattach $*" >> /tmp/ubi/calls.log
[ "$1" = "-p" ] && [ -n "$2" ] || exit 2
echo "$2" > /tmp/ubi/attached
