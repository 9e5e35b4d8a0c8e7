#!/usr/bin/env bash
# Builds the libFuzzer targets with clang. "smoke" runs each briefly (CI);
# "run NAME [SECONDS]" fuzzes one target for longer with a corpus in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"

mode=${1:-smoke}
case "$mode" in
    smoke)
        # Targets run side by side, one per core; each prints its last lines
        # when it ends, and any crash fails the run.
        smoke_one() {
            local target=$1 log
            mkdir -p "$target.corpus"
            log=$("$target" -max_total_time=20 -print_final_stats=0 "$target.corpus" 2>&1)
            local rc=$?
            printf '== fuzz %s (20 s)\n%s\n' "$(basename "$target")" "$(tail -n 2 <<<"$log")"
            if ((rc != 0)); then
                printf '%s\n' "$log" | tail -n 60
                echo "== fuzz $(basename "$target") FAILED"
            fi
            return $rc
        }
        export -f smoke_one
        printf '%s\n' build-fuzz/*_fuzz | xargs -P "$(nproc)" -I{} bash -c 'smoke_one "$1"' _ {}
        ;;
    run)
        target=build-fuzz/$2
        mkdir -p "$target.corpus"
        "$target" -max_total_time="${3:-600}" "$target.corpus"
        ;;
    *) echo "usage: fuzz.sh [smoke | run NAME [SECONDS]]" >&2; exit 2 ;;
esac
