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
# TARVEX_RUN_SANITIZER_RUNTIME names the runtime to preload.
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

build=${TARVEX_RUN_BUILD:-}
internal=()
if [[ -z "$build" ]]; then
    build=build
    mkdir -p "$build"
    # A second run started meanwhile waits for this one's build.
    exec 9>"$build/.run-build.lock"
    flock 9
    bash scripts/install-deps.sh
    [[ -d tests/peers/node_modules/node-mavlink ]] || npm ci --prefix tests/peers --no-audit --no-fund
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # The programs, the sandbox and the peers built from source (the tests are
    # left to scripts/test.sh).
    cmake --build "$build" -j "${TARVEX_JOBS:-$(nproc)}" --target tarvex tarvex-connect ravelcast tarvex-updater \
        pellary tarvex-sandbox tarvex-fake-qmi-modem i2c-double gpio-double ubifs-mount-double
    exec 9>&-
fi
if [[ -n "${TARVEX_RUN_SANITIZER_RUNTIME:-}" ]]; then
    internal+=(--sanitizer-runtime "$TARVEX_RUN_SANITIZER_RUNTIME")
fi

for ((i = 1; i < ${#keep[@]}; i += 2)); do mkdir -p "${keep[i]}"; done
# This shell's network, held open into the sandbox (its init and the
# simulation inherit the descriptor): the simulation forwards the viewer
# page, the relay and the ground-station port to loopback here.
exec {host_net}</proc/self/ns/net
internal+=(--host-net "/proc/self/fd/$host_net")
# The sandbox's init is PID 1 of the run's processes and ends with this
# script; its root folder goes with it. The sandbox is waited for in the
# background: a stop signal then reaches this script at once, and this
# script returns only when the sandbox has ended the run (its processes gone,
# its folder removed). A terminal's signals reach the sandbox by themselves
# (one process group); SIGTERM and SIGHUP sent to this script alone are
# passed on (a copy of one the sandbox got already does no harm, where a
# second SIGINT would end the run at once). Without job control bash starts
# a background command with SIGINT and SIGQUIT ignored: they are put back.
(
    trap - INT QUIT
    exec "$build/tarvex-sandbox" --fresh-root /tmp/tarvex-simulation.XXXXXX --pid --keep "$build" "${keep[@]}" \
        --net --tmpfs /sys/class --tmpfs /etc/udhcpc --overlay /dev --devpts \
        -- /usr/bin/python3 scripts/simulation/device.py --build "$build" "${internal[@]}" "$@"
) <&0 &
sandbox=$!
interrupts=0
stopped_by=0
trap 'interrupts=$((interrupts + 1))' INT
trap '((stopped_by)) || stopped_by=143; kill -TERM "$sandbox" 2>/dev/null || true' TERM
trap '((stopped_by)) || stopped_by=129; kill -HUP "$sandbox" 2>/dev/null || true' HUP
status=0
# wait returns early (> 128) when a trapped signal comes: then again, until
# the sandbox is gone; once it is reaped, a further wait tells 127.
while kill -0 "$sandbox" 2>/dev/null; do
    wait "$sandbox" && status=0 || status=$?
done
wait "$sandbox" 2>/dev/null && status=0 || { code=$?; ((code == 127)) || status=$code; }
# The sandbox ends the run at once on a second Ctrl-C (its init killed:
# 137): the run ends as Ctrl-C ends it.
if ((interrupts >= 2 && status == 128 + 9)); then
    echo "second Ctrl-C: the stop was cut short there, every process of the run ended at once" >&2
    status=130
fi
((stopped_by == 0)) || status=$stopped_by
exit "$status"
