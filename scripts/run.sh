#!/usr/bin/env bash
# Brings the whole aircraft-side system up on this machine, inside one
# tarvex-sandbox: the five programs started by their init scripts in the
# board's order, every missing piece of hardware and every remote party
# played by the simulated peers of tests/peers. Run as root.
#
#   bash scripts/run.sh [--for SECONDS] [--camera ip|none]
#                       [--modem autoconnect|connected|no-service|drop-and-return] [--sms N] [--update]
#                       [--viewer sticks|watch|none] [--ground-station builtin|none] [--out DIR]
#   bash scripts/run.sh --install     install onto this machine as a board has it
#   bash scripts/run.sh --help        what each option does
#
# --for ends the run by itself and prints a summary (non-zero exit when a
# figure is missing, 128 + the signal when one stops it before its time);
# without it Ctrl-C stops everything. Nothing outlives the run: Ctrl-C, a
# closed terminal or a killed run.sh end every process, mount and namespace
# of it, and its folder under /tmp.
#
# TARVEX_RUN_BUILD=DIR runs the programs of a tree built before (the tests
# use it), without installing or building anything; in a sanitizer build,
# TARVEX_RUN_SANITIZER_RUNTIME names the runtime to preload. The tests also
# name the run's root folder (TARVEX_RUN_ROOT, a template ending in XXXXXX;
# by default /tmp/tarvex-simulation.XXXXXX), so that their check of the
# host's fixed paths tells their runs from a person's, and may hold the
# camera's stream back until the streamer has answered a viewer without it
# (TARVEX_RUN_LATE_STREAM=1), and give a figure still missing at the end of
# --for more than its 30 s to show up (TARVEX_RUN_GRACE=SECONDS), and make
# every program of the board end SECONDS after its stop signal, as a
# sanitized one does on a loaded machine (TARVEX_RUN_SLOW_STOP=SECONDS).
set -euo pipefail
# --out as the user means it (relative to where run.sh was started), and
# kept visible in the sandbox, whose /tmp is its own.
args=()
keep=()
out_next=0
for arg in "$@"; do
    if ((out_next)) || [[ "$arg" == --out=* ]]; then
        out=$(realpath -m -- "${arg#--out=}")
        keep+=(--keep "$out")
        arg=$( ((out_next)) && echo "$out" || echo "--out=$out")
    fi
    out_next=0
    [[ "$arg" == "--out" ]] && out_next=1
    args+=("$arg")
done
set -- "${args[@]}"
cd "$(dirname "$0")/.."

install=0
for arg in "$@"; do
    if [[ "$arg" == "--install" ]]; then install=1; fi
    if [[ "$arg" == "-h" || "$arg" == "--help" ]]; then exec /usr/bin/python3 scripts/simulation/device.py --help; fi
done
if ((install)); then
    # The library with its headers and the programs under /usr/local.
    bash scripts/install-deps.sh
    cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF
    cmake --build build-run -j "$(nproc)"
    cmake --install build-run
    ldconfig
    echo "installed: $(ls /usr/local/lib/libtarvex-common.so* | tr '\n' ' ')"
    echo "programs: $(cd /usr/local/bin && ls tarvex tarvex-connect ravelcast tarvex-updater pellary 2>/dev/null | tr '\n' ' ')"
    exit 0
fi

# Wrong options are told before anything is built.
/usr/bin/python3 scripts/simulation/device.py --check "$@"

# Waits for the background job `pid` until it is gone, also when a trapped
# signal cuts a wait short (it returns > 128: then again); its exit code in
# `status`. Once the job is reaped, a further wait tells 127.
wait_for() {
    local pid=$1 code
    while kill -0 "$pid" 2>/dev/null; do
        wait "$pid" && status=0 || status=$?
    done
    wait "$pid" 2>/dev/null && status=0 || { code=$?; ((code == 127)) || status=$code; }
}

# The build: the programs, the sandbox and the peers built from source (the
# tests are left to scripts/test.sh). A second run started meanwhile waits
# for this one's build. A stop signal ends it once the step it is in has
# ended: every step gets the signal too.
build_programs() {
    set -euo pipefail
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    exec 9>"$1/.run-build.lock"
    flock 9
    bash scripts/install-deps.sh
    [[ -d tests/peers/node_modules/node-mavlink ]] || npm ci --prefix tests/peers --no-audit --no-fund
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$1" -j "${TARVEX_JOBS:-$(nproc)}" --target tarvex tarvex-connect ravelcast tarvex-updater \
        pellary tarvex-sandbox tarvex-fake-qmi-modem i2c-double gpio-double ubifs-mount-double
}

# The processes of the build still there: each carries its mark.
build_processes() {
    grep -lsxzF "TARVEX_RUN_BUILD_MARK=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}

build=${TARVEX_RUN_BUILD:-}
internal=()
if [[ -z "$build" ]]; then
    build=build
    mkdir -p "$build"
    # The build runs in a session of its own, waited for in the background:
    # a stop signal reaches this script at once and is passed on to the whole
    # build (cmake --build does not pass SIGTERM on to ninja; ninja ends the
    # compilers and linkers it started). This script returns only once every
    # process of the build is gone, those ninja does not wait for (a
    # compiler's or linker's own child) too. SIGINT and SIGQUIT are put back
    # (see the sandbox below); until the build's session exists, a signal
    # goes to its first process.
    mark="$$-$EPOCHREALTIME"
    (
        trap - INT QUIT
        TARVEX_RUN_BUILD_MARK=$mark exec setsid bash -c "$(declare -f build_programs); build_programs \"\$1\"" \
            run.sh "$build"
    ) &
    builder=$!
    stopped_by=0
    stop_build() { kill "-$1" -- "-$builder" 2>/dev/null || kill "-$1" "$builder" 2>/dev/null || true; }
    trap '((stopped_by)) || stopped_by=130; stop_build INT' INT
    trap '((stopped_by)) || stopped_by=143; stop_build TERM' TERM
    trap '((stopped_by)) || stopped_by=129; stop_build HUP' HUP
    status=0
    wait_for "$builder"
    # What ninja does not wait for (a compiler's or linker's own child) got
    # the signal with it and ends a moment later; one still there after 10 s
    # is killed.
    for ((i = 0; i < 120; i++)); do
        mapfile -t left < <(build_processes "$mark")
        ((${#left[@]})) || break
        ((i != 100)) || kill -KILL "${left[@]}" 2>/dev/null || true
        sleep 0.1
    done
    trap - INT TERM HUP
    ((stopped_by == 0)) || exit "$stopped_by"
    ((status == 0)) || exit "$status"
fi
if [[ -n "${TARVEX_RUN_SANITIZER_RUNTIME:-}" ]]; then
    internal+=(--sanitizer-runtime "$TARVEX_RUN_SANITIZER_RUNTIME")
fi

for ((i = 1; i < ${#keep[@]}; i += 2)); do mkdir -p "${keep[i]}"; done

# Stop signals are taken from here on, before the sandbox exists: one that
# comes before it is started ends the run here, with nothing started. The
# sandbox's init is PID 1 of the run's processes and ends with this script;
# its root folder goes with it. The sandbox is waited for in the background:
# a stop signal then reaches this script at once, and this script returns
# only when the sandbox has ended the run (its processes gone, its folder
# removed). SIGTERM and SIGHUP are passed on (a copy of one the sandbox got
# already does no harm). SIGINT is passed on only when it was sent to this
# script alone: one sent to the whole group (a terminal's Ctrl-C, a program
# stopping the group) reached the sandbox by itself, and a copy from here
# would be its second, which ends the run at once. Later ones are passed on
# all the same: a second SIGINT ends the run at once however it came.
sandbox=
interrupts=0
interrupts_seen_to=0
stopped_by=0
# Whether a SIGINT went to the whole group shows on a witness in it that
# holds SIGINT blocked: a SIGINT sent to the group stays pending there.
# (Read without the read builtin, which fails at once within the SIGINT trap
# while a wait is cut short.)
group_interrupted() {
    local status
    status=$(<"/proc/$witness/status") 2>/dev/null || return 1
    [[ "$status" =~ ShdPnd:[[:space:]]*([[:xdigit:]]+) ]] || return 1
    ((16#${BASH_REMATCH[1]} & 1 << (2 - 1)))
}
pass_interrupts_on() {
    [[ -n "$sandbox" ]] || return 0
    while ((interrupts_seen_to < interrupts)); do
        interrupts_seen_to=$((interrupts_seen_to + 1))
        if ((interrupts_seen_to > 1)) || ! group_interrupted; then
            kill -INT "$sandbox" 2>/dev/null || true
        fi
    done
}
trap 'interrupts=$((interrupts + 1)); pass_interrupts_on' INT
trap '((stopped_by)) || stopped_by=143; [[ -z "$sandbox" ]] || kill -TERM "$sandbox" 2>/dev/null || true' TERM
trap '((stopped_by)) || stopped_by=129; [[ -z "$sandbox" ]] || kill -HUP "$sandbox" 2>/dev/null || true' HUP
# The witness: one line once SIGINT is blocked; it ends with this script.
exec {witness_ready}< <(exec /usr/bin/python3 -c '
import ctypes, os, signal, sys, time
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv[1]):
    sys.exit()
print(flush=True)
while True:
    time.sleep(3600)
' "$$" </dev/null)
witness=$!
read -r -u "$witness_ready" _ || true
exec {witness_ready}<&-
end_witness() {
    kill -KILL "$witness" 2>/dev/null || true
    wait "$witness" 2>/dev/null || true
}

# This shell's network, held open into the sandbox (its init and the
# simulation inherit the descriptor): the simulation forwards the viewer
# page, the relay and the ground-station port to loopback here.
exec {host_net}</proc/self/ns/net
internal+=(--host-net "/proc/self/fd/$host_net")
if ((interrupts || stopped_by)); then
    end_witness
    ((stopped_by)) || stopped_by=130
    exit "$stopped_by"
fi
# Without job control bash starts a background command with SIGINT and
# SIGQUIT ignored: they are put back.
(
    trap - INT QUIT
    exec "$build/tarvex-sandbox" --fresh-root "${TARVEX_RUN_ROOT:-/tmp/tarvex-simulation.XXXXXX}" --pid \
        --keep "$build" "${keep[@]}" --net --tmpfs /sys/class --tmpfs /etc/udhcpc --overlay /dev --devpts \
        -- /usr/bin/python3 scripts/simulation/device.py --build "$build" "${internal[@]}" "$@"
) <&0 &
sandbox=$!
pass_interrupts_on
status=0
wait_for "$sandbox"
end_witness
# The sandbox ends the run at once on a second Ctrl-C (its init killed:
# 137): the run ends as Ctrl-C ends it.
if ((interrupts >= 2 && status == 128 + 9)); then
    echo "second Ctrl-C: the stop was cut short there, every process of the run ended at once" >&2
    status=130
fi
((stopped_by == 0)) || status=$stopped_by
exit "$status"
