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
        for target in build-fuzz/*_fuzz; do
            echo "== fuzz $(basename "$target") (20 s)"
            mkdir -p "$target.corpus"
            "$target" -max_total_time=20 -print_final_stats=0 "$target.corpus" 2>&1 | tail -n 2
        done
        ;;
    run)
        target=build-fuzz/$2
        mkdir -p "$target.corpus"
        "$target" -max_total_time="${3:-600}" "$target.corpus"
        ;;
    *) echo "usage: fuzz.sh [smoke | run NAME [SECONDS]]" >&2; exit 2 ;;
esac
