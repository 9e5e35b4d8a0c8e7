#!/usr/bin/env bash
# Builds everything and runs every test: all tests in a normal build, the unit
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and a short
# run of each fuzz target. Run as root (tests run in mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
npm ci --prefix tests/peers --no-audit --no-fund
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_BENCH=ON
cmake --build build -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVEX_SANITIZE=ON -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"

bash scripts/fuzz.sh smoke

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure

# The four-minute long-hold test runs once, in the normal build below.
echo "== flight-link whole-program tests against the AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -L system-sanitized -E '^TarvexBindReset\.' -j "$jobs" --output-on-failure

echo "== all tests"
ctest --test-dir build -j "$jobs" --output-on-failure
