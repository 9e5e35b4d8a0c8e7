#!/bin/sh
# Stands in for "tar" when a test puts its folder first in PATH: another
# writer on the partition a package unpacks onto takes its room just before
# tar runs, after the updater has measured it. It fills OTHER_WRITER_DIR
# until only OTHER_WRITER_LEAVES_BYTES bytes, or only
# OTHER_WRITER_LEAVES_INODES inodes, are free there, then runs the real tar,
# REAL_TAR ("/usr/bin/tar", "busybox tar"), with the arguments given.
set -eu
dir=$OTHER_WRITER_DIR
mkdir -p "$dir"
if [ -n "${OTHER_WRITER_LEAVES_BYTES:-}" ]; then
    take=$(( $(stat -f -c '%a * %S' "$dir") - OTHER_WRITER_LEAVES_BYTES ))
    [ "$take" -le 0 ] || head -c "$take" /dev/zero > "$dir/fill"
fi
if [ -n "${OTHER_WRITER_LEAVES_INODES:-}" ]; then
    take=$(( $(stat -f -c %d "$dir") - OTHER_WRITER_LEAVES_INODES ))
    i=0
    while [ "$i" -lt "$take" ]; do
        : > "$dir/f$i"
        i=$((i + 1))
    done
fi
exec $REAL_TAR "$@"
