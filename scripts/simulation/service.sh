#!/bin/sh
# Init script of one service of the simulated board, installed under
# /etc/init.d by the simulation under the board's script names
# (S80tarvex-connect, _S83streamer, ...). What it runs comes from
# /etc/default/<script name>: DAEMON, DAEMON_ARGS (evaluated by the shell,
# so quoted arguments stay whole) and, for the program it starts,
# /etc/default/tarvex-board (the environment the board's hardware doubles
# need). A script without DAEMON is a stub service that only records its
# calls.
#
# "start" runs the program in a session of its own with its output in
# /var/log/<script name>.out (never the caller's pipe: the programs that
# restart services read that pipe to its end), keeping its pid; a service
# already running is left alone. "stop" sends SIGTERM and waits up to 6 s by
# the clock, then SIGKILL, and up to 2 s more for the exit code: about 8 s
# at most however loaded the machine (the simulation's stop and the
# sandbox's grace count on that bound). With STOP_GROUP set, the signal goes
# to the program's whole process group (a script and the tool it runs). With
# NEEDS set, "start" does nothing while that file is missing. The program's
# exit code lands in /run/<script name>.exit.
# Every call is recorded as "<script> <action>" in /run/init-calls.log.
name=$(basename "$0")
pidfile=/run/$name.pid
exitfile=/run/$name.exit
[ -f "/etc/default/$name" ] && . "/etc/default/$name"
echo "$(date +%s.%N) $0 $1" >> /run/init-calls.log

running() {
    [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2> /dev/null
}

case "$1" in
start)
    [ -n "$DAEMON" ] || exit 0
    running && exit 0
    if [ -n "$NEEDS" ] && [ ! -e "$NEEDS" ]; then
        echo "$name: $NEEDS is missing, nothing to start" >> "/var/log/$name.out"
        exit 0
    fi
    # The board's environment (the hardware doubles and the sanitizer
    # runtime, preloaded) is the program's alone: the script's own tools
    # start faster without it.
    [ -f /etc/default/tarvex-board ] && . /etc/default/tarvex-board
    rm -f "$exitfile"
    # The shell that waits for the program keeps its exit code; the pid file
    # names the program itself, which leads a process group of its own, so
    # "stop" signals the program (or its group) and not that shell.
    PIDFILE=$pidfile EXITFILE=$exitfile COMMAND="$DAEMON $DAEMON_ARGS" setsid /bin/sh -c '
        eval "set -- $COMMAND"
        setsid "$@" &
        echo $! > "$PIDFILE"
        wait $!
        echo $? > "$EXITFILE"
    ' >> "/var/log/$name.out" 2>&1 < /dev/null &
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        [ -f "$pidfile" ] && break
        sleep 0.05
    done
    ;;
stop)
    [ -n "$DAEMON" ] || exit 0
    if running; then
        pid=$(cat "$pidfile")
        target=$pid
        [ -n "$STOP_GROUP" ] && target=-$pid
        kill -TERM "$target"
        # Waits bounded by the clock, not by a count of polls: on a loaded
        # machine every poll starts late, and a count of them runs over its
        # time by as much as the machine is behind.
        timeout 6 tail --pid="$pid" -s 0.1 -f /dev/null
        kill -0 "$pid" 2> /dev/null && kill -KILL "$target"
        # The exit code is written once the waiting shell has seen the end.
        timeout 2 sh -c 'until [ -f "$1" ]; do sleep 0.05; done' sh "$exitfile"
    fi
    rm -f "$pidfile"
    ;;
restart)
    "$0" stop
    "$0" start
    ;;
esac
exit 0
