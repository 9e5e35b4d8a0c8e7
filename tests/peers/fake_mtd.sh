#!/bin/sh
# Stands for the board's mtd tool: "mtd erase DEV" and "mtd write IMAGE DEV".
# The flash of /dev/mtdN is the file /tmp/flash/mtdN. Every call is recorded
# in /tmp/flash/calls.log; the files fail-erase and fail-write make it fail.
dir=/tmp/flash
mkdir -p "$dir"
echo "mtd $*" >> "$dir/calls.log"
case "$1" in
    erase)
        [ -e "$dir/fail-erase" ] && exit 1
        : > "$dir/$(basename "$2")" ;;
    write)
        [ -e "$dir/fail-write" ] && exit 1
        cat "$2" > "$dir/$(basename "$3")" || exit 1 ;;
    *) echo "mtd: unknown command $1" >&2; exit 2 ;;
esac
