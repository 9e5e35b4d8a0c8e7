#!/bin/sh
# rpicam-vid for tests, installed over /usr/bin/rpicam-vid: keeps its
# arguments (one per line in /tmp/rpicam-vid.args) and writes live 4:2:0
# MJPEG of ffmpeg's test picture, at the asked size and rate, to its
# standard output.
: > /tmp/rpicam-vid.args
width=640 height=480 rate=30
while [ $# -gt 0 ]; do
    printf '%s\n' "$1" >> /tmp/rpicam-vid.args
    case "$1" in
    --width) width=$2 ;;
    --height) height=$2 ;;
    --framerate) rate=$2 ;;
    esac
    shift
done
exec /usr/bin/ffmpeg -nostdin -loglevel error -re -f lavfi -i "testsrc=size=${width}x${height}:rate=${rate}" \
    -pix_fmt yuvj420p -f mjpeg -
