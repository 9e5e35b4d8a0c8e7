#!/usr/bin/env bash
# Brings the whole aircraft-side system up on this machine, inside one
# tarvex-sandbox: the five programs started by their init scripts in the
# board's order, every missing piece of hardware and every remote party
# played by the simulated peers of tests/peers. Run as root.
#
#   bash scripts/run.sh [--for SECONDS] [--camera ip|none]
#                       [--modem autoconnect|connected|no-service|drop-and-return] [--sms N] [--update]
#                       [--viewer sticks|watch|none] [--ground-station builtin|none]
#   bash scripts/run.sh --install     install onto this machine as a board has it
#
# --for ends the run by itself and prints a summary (non-zero exit when a
# figure is missing); without it Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

install=0
for arg in "$@"; do
    if [[ "$arg" == "--install" ]]; then install=1; fi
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

bash scripts/install-deps.sh
[[ -d tests/peers/node_modules/node-mavlink ]] || npm ci --prefix tests/peers --no-audit --no-fund
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The programs, the sandbox and the peers built from source (the tests are
# left to scripts/test.sh).
cmake --build build -j "${TARVEX_JOBS:-$(nproc)}" --target tarvex tarvex-connect ravelcast tarvex-updater pellary \
    tarvex-sandbox tarvex-fake-qmi-modem i2c-double gpio-double

root=$(mktemp -d /tmp/tarvex-simulation.XXXXXX)
trap 'rmdir "$root" 2>/dev/null || true' EXIT
# This shell's network, held open into the sandbox: the simulation forwards
# the viewer page, the relay and the ground-station port to loopback here.
exec {host_net}</proc/self/ns/net
build/tarvex-sandbox --root "$root" --net --tmpfs /sys/class --tmpfs /etc/udhcpc --overlay /dev --devpts \
    -- /usr/bin/python3 scripts/simulation/device.py --build build --host-net "/proc/self/fd/$host_net" "$@"
