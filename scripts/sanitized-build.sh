#!/usr/bin/env bash
# Configures and builds the clang sanitizer tree, build-san/: AddressSanitizer
# + UndefinedBehaviorSanitizer (clang's, with -fsanitize=enum among others),
# the unit and whole-program tests, and the libFuzzer targets of tests/fuzz,
# which link the tree's own instrumented objects. CI runs the sanitized tests
# and the fuzz smoke run here; scripts/fuzz.sh builds just its targets.
#
# With --thread, a ThreadSanitizer tree instead, build-tsan/, for looking for
# data races by hand (CI does not build it). Its tests run in the sandbox
# like the others; a run that keeps going past the first report and writes
# each process's reports to a file of its own:
#
#   TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$PWD/build-tsan/tsan-logs/r" \
#       ctest --test-dir build-tsan -E NOT_BUILT -R REGEX
#
# GLib, libnice, usrsctp and OpenSSL are not instrumented: what they order
# with locks of their own (GLib's mutexes are futexes, a main context's
# dispatch, libnice's agent lock) shows as races in them and in callbacks
# they run. Read a report's other stack before taking it for ours. A test
# double preloaded into an uninstrumented program (the USB camera test's
# V4L2 double in sh) cannot load without the runtime, and a test that wants
# media or an exit within a second or two may be too slow there.
#
#   sanitized-build.sh [--thread] [TARGET...]    (no target: everything)
set -euo pipefail
cd "$(dirname "$0")/.."

# A unity build compiles the sources of a target sixteen to a unit: the heavy
# headers and the template instantiations they share are compiled once per
# unit (a name defined twice in one target's files breaks it: share it
# instead).
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
    -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_BENCH=OFF)
if [[ ${1:-} == --thread ]]; then
    shift
    dir=build-tsan
    # The static runtime: clang 14's shared one crashes in the start-up of
    # libstdc++. It defines the global operator new and delete too, which the
    # telemetry fan-out test replaces to fail one allocation: the runtime's
    # win, and that test fails there.
    configure=(-DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=thread" -DCMAKE_C_FLAGS="-O1 -g -fsanitize=thread"
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread -Wl,--allow-multiple-definition"
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" -DTARVEX_SANITIZE=OFF)
else
    dir=build-san
    # -O1: sanitized code at -O0 runs the tests and the fuzzers several times
    # slower (parsing a 256 KiB SDP line, JSON documents: 60 times). Line
    # tables are all a sanitizer report needs.
    configure=(-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
        -DTARVEX_SANITIZE=ON -DTARVEX_FUZZ=ON)
fi
if [[ ! -f $dir/CMakeCache.txt ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$dir" "${common[@]}" "${configure[@]}"
fi
[[ $dir != build-tsan ]] || mkdir -p "$dir/tsan-logs"
targets=()
for t in "$@"; do
    targets+=(--target "$t")
done
cmake --build "$dir" -j "${TARVEX_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
