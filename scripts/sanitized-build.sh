#!/usr/bin/env bash
# Configures and builds the clang sanitizer tree, build-san/: AddressSanitizer
# + UndefinedBehaviorSanitizer (clang's, with -fsanitize=enum among others),
# the unit and whole-program tests, and the libFuzzer targets of tests/fuzz,
# which link the tree's own instrumented objects. CI runs the sanitized tests
# and the fuzz smoke run here; scripts/fuzz.sh builds just its targets.
#
#   sanitized-build.sh [TARGET...]    (no target: everything)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-san
if [[ ! -f $dir/CMakeCache.txt ]]; then
    # -O1: sanitized code at -O0 runs the tests and the fuzzers several times
    # slower (parsing a 256 KiB SDP line, JSON documents: 60 times). Line
    # tables are all a sanitizer report needs. A unity build compiles the
    # sources of a target sixteen to a unit: the heavy headers and the
    # template instantiations they share are compiled once per unit (a
    # name defined twice in one target's files breaks it: share it instead).
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
        -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
        -DTARVEX_SANITIZE=ON -DTARVEX_FUZZ=ON -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_BENCH=OFF
fi
targets=()
for t in "$@"; do
    targets+=(--target "$t")
done
cmake --build "$dir" -j "${TARVEX_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
