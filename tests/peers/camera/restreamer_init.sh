#!/bin/sh
# Init script of the RTSP restreamer for tests, installed as
# /etc/init.d/S82ffmpeg-rtsp-restreamer: "start" runs the generated script in
# the background in a session of its own, its output to a file (never the
# caller's pipe, which the caller reads to its end); "stop" ends that session
# by the pid it kept. Each call is also recorded as "<script> <action>" in
# the log of the fake init scripts.
log=${FAKE_INIT_LOG:-/tmp/fake-init-scripts.log}
pidfile=/run/ffmpeg-rtsp-restreamer.pid
echo "$0 $1" >> "$log"
case "$1" in
start)
    setsid /bin/sh /usr/bin/ffmpeg-rtsp-restreamer.sh > /tmp/ffmpeg-rtsp-restreamer.out 2>&1 < /dev/null &
    echo $! > "$pidfile"
    ;;
stop)
    if [ -f "$pidfile" ]; then
        kill -TERM -- "-$(cat "$pidfile")" 2> /dev/null
        rm -f "$pidfile"
    fi
    ;;
esac
exit 0
