#!/bin/sh
# Stands for ubidetach: fails when nothing is attached, as the real tool does.
mkdir -p /tmp/ubi
echo "ubidetach $*" >> /tmp/ubi/calls.log
[ -e /tmp/ubi/attached ] || exit 1
rm -f /tmp/ubi/attached
