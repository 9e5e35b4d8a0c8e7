#!/usr/bin/env bash
# Builds everything and runs every test: all tests in a normal gcc build; the
# unit tests and the whole-program tests labelled system-sanitized again in a
# clang build with AddressSanitizer + UndefinedBehaviorSanitizer, which also
# builds the libFuzzer targets for a short run of each. Run as root (tests run
# in mount namespaces). Fails if any test wrote a file under the system's
# fixed paths on the host, and prints the time of each phase at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1)

# --- phase timing: wall and CPU (user + system of everything each phase ran)
times_file=$(mktemp)
phase_lines=()
phase_name=""
now() { date +%s.%N; }
cpu_seconds() {
    # The second line of `times` (run in this shell, not a subshell): user and
    # system time of every finished child.
    times >"$times_file"
    awk 'NR == 2 { n = 0; for (i = 1; i <= 2; ++i) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } print n }' "$times_file"
}
record_phase() {
    local status=$1 cpu
    cpu_seconds >"$times_file.cpu"
    phase_lines+=("$(awk -v n="$phase_name" -v s="$status" -v t0="$phase_start" -v t1="$(now)" \
        -v c0="$phase_cpu" -v c1="$(cat "$times_file.cpu")" \
        'BEGIN { printf "%-46s %8.1f s wall %8.2f CPU-min %s\n", n, t1 - t0, (c1 - c0) / 60, s }')")
    phase_name=""
}
# Runs one phase; a failing command ends the script (set -e) and the phase is
# listed as failed.
phase() {
    phase_name=$1
    shift
    echo "== $phase_name"
    phase_start=$(now)
    cpu_seconds >"$times_file.cpu"
    phase_cpu=$(cat "$times_file.cpu")
    "$@"
    record_phase ""
}
print_phases() {
    [[ -n $phase_name ]] && record_phase FAILED
    echo "== phases on $jobs cores (wall time; CPU time of all their processes)"
    printf '%s\n' "${phase_lines[@]}"
    rm -f "$times_file" "$times_file.cpu"
}
trap print_phases EXIT

# --- host isolation: the files under the system's fixed paths, before and after
# Whole folders where the system keeps files of its own or writes into host
# folders; in the shared scratch folders only the names the system uses.
host_files() {
    {
        find /usr/bin /etc /opt/tarvex /userdata /firmware /mnt -xdev \( -type f -o -type l \) \
            -printf '%p %s %T@\n' 2>/dev/null
        find /usr/bin /etc /opt/tarvex /userdata /firmware /mnt -xdev -type d -printf '%p/\n' 2>/dev/null
        find /tmp /run /dev/shm /var/log /var/lib/misc -maxdepth 2 -xdev \
            \( -name '*.lock' -o -name 'camshot.jpg' -o -name 'tarvex*' -o -name 'pellary*' -o -name 'ravelcast*' \
               -o -name '*restreamer*' -o -name 'dnsmasq*' -o -name 'rtsp.sdp' \) \
            -printf '%p %s %T@\n' 2>/dev/null
    } | sort || true
}
check_host_untouched() {
    local after changed
    after=$(mktemp)
    host_files >"$after"
    changed=$(comm -3 "$host_before" "$after" | awk '{ print $1 }' | sort -u)
    rm -f "$after"
    if [[ -n $changed ]]; then
        echo "Tests wrote the host's fixed paths (each test must keep them private):"
        sed 's/^/    /' <<<"$changed"
        return 1
    fi
    echo "no test wrote the host's fixed paths"
}

build_normal() {
    # Line tables are all a backtrace needs; full debug info would double
    # the build of the template-heavy code. The benchmarks are not run here,
    # so not built either.
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_BENCH=OFF
    cmake --build build -j "$jobs"
}
build_sanitized() {
    # clang's sanitizers (its -fsanitize=enum finds invalid enum loads gcc's
    # miss); the same tree builds the fuzz targets over its own objects.
    TARVEX_BUILD_JOBS=$jobs bash scripts/sanitized-build.sh
}
# The four-minute long-hold test runs once, in the normal build. Whole programs under the sanitizer are slow
# enough for their timing to suffer at full parallelism: they run at half, and
# a case that fails is tried once more.
sanitized_tests() {
    env "${sanitizer_env[@]}" ctest --test-dir build-san -L '^unit$' \
        -j "$jobs" --repeat until-pass:2 --output-on-failure
    env "${sanitizer_env[@]}" ctest --test-dir build-san -L '^system-sanitized$' -E '^TarvexBindReset\.' \
        -j "$(( (jobs + 1) / 2 ))" --repeat until-pass:2 --output-on-failure
}
all_tests() {
    # Tests with viewers, modems and flight controllers time real events; one
    # that fails under the full run's load is tried once more.
    ctest --test-dir build -j "$jobs" --repeat until-pass:2 --output-on-failure
}

phase "dependencies" bash -c 'bash scripts/install-deps.sh && npm ci --prefix tests/peers --no-audit --no-fund'
host_before=$(mktemp)
host_files >"$host_before"

phase "build (gcc)" build_normal
phase "build (clang, ASan + UBSan, fuzz targets)" build_sanitized
phase "fuzz targets' smoke run" env TARVEX_FUZZ_DIR=build-san/tests/fuzz bash scripts/fuzz.sh smoke
phase "unit + flight-link tests, ASan + UBSan" sanitized_tests
phase "all tests" all_tests
phase "host fixed paths untouched" check_host_untouched
rm -f "$host_before"
