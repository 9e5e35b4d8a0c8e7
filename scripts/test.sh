#!/usr/bin/env bash
# Builds everything and runs every test, in one clang tree with
# AddressSanitizer + UndefinedBehaviorSanitizer (build-san/, see
# scripts/sanitized-build.sh), which also builds the libFuzzer targets for a
# short run of each; beside it, gcc builds the whole tree as a user's Release
# build does (build-release/, benchmarks included). Run as root (tests run in
# mount namespaces). Fails if any test wrote a file under the system's fixed
# paths on the host, and prints the time of each phase at the end.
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
    # A run that fails early leaves nothing running behind it.
    local pid
    for pid in "${beside_pid[@]}"; do
        kill "$pid" 2>/dev/null || continue
        wait "$pid" 2>/dev/null || true
    done
    rm -f "${beside_log[@]}"
    [[ -n $phase_name ]] && record_phase FAILED
    echo "== phases on $jobs cores (wall time; CPU time of all their processes)"
    printf '%s\n' "${phase_lines[@]}"
    rm -f "$times_file" "$times_file.cpu"
}
trap print_phases EXIT

# --- host isolation: the files under the system's fixed paths, before and after
# (scripts/host-files.sh lists them: the paths the system writes, and the
# root folders of the tests' own simulation runs).
host_files() {
    bash scripts/host-files.sh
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

build_sanitized() {
    # clang's sanitizers (its -fsanitize=enum finds invalid enum loads gcc's
    # miss); the same tree builds the fuzz targets over its own objects.
    TARVEX_BUILD_JOBS=$jobs bash scripts/sanitized-build.sh
}

# Runs beside the phases: a command started now, whose output is shown when
# it is waited for.
declare -A beside_pid beside_log
start_beside() {
    local name=$1
    shift
    beside_log[$name]=$(mktemp)
    "$@" >"${beside_log[$name]}" 2>&1 &
    beside_pid[$name]=$!
}
wait_beside() {
    local name=$1 rc=0
    wait "${beside_pid[$name]}" || rc=$?
    unset "beside_pid[$name]"
    cat "${beside_log[$name]}"
    rm -f "${beside_log[$name]}"
    return $rc
}

# The long tests (minutes of a held button, of back-off, of viewers coming
# and going) spend most of their time waiting: they run in the background
# from the end of the build, beside the other tests.
start_long_tests() {
    start_beside long env "${sanitizer_env[@]}" ctest --test-dir build-san -L '^long$' -j 4 \
        --repeat until-pass:2 --output-on-failure
}

# The stop drill loads the CPUs its programs run on with hogs of its own and
# times every stop: it runs alone, with no other test's load on top.
stop_drill() {
    env "${sanitizer_env[@]}" ctest --test-dir build-san -L '^drill$' --repeat until-pass:2 --output-on-failure
}

# Many tests wait for a peer, a time-out or a child for part of their time,
# so a few more run than there are cores. Whole programs are sensitive to
# load (each has its peers and the sanitizer runtime): about half as many,
# but at least four: most of their time is spent waiting for protocol
# timers, and on two cores three at a time left a core idle.
# A case that fails under the full run's load is tried once more.
unit_tests() {
    env "${sanitizer_env[@]}" ctest --test-dir build-san -L '^unit$' \
        -j "$((jobs + 2))" --repeat until-pass:2 --output-on-failure
}
# A case that brings the whole simulated board up (every program under the
# sanitizers, every peer, a browser) takes about a core: it asks for a
# "board" (cmake/TarvexTesting.cmake, RESOURCES), of which the machine has
# one for every two cores, at least two (one case runs two boards at once).
system_tests() {
    local parallel=$((jobs / 2 + 2)) boards=$((jobs / 2)) boards_file
    ((parallel >= 4)) || parallel=4
    ((boards >= 2)) || boards=2
    boards_file=$(mktemp)
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"board": [{"id": "0", "slots": %d}]}]}\n' \
        "$boards" >"$boards_file"
    env "${sanitizer_env[@]}" ctest --test-dir build-san -L '^system$' --resource-spec-file "$boards_file" \
        -j "$parallel" --repeat until-pass:2 --output-on-failure || { rm -f "$boards_file"; return 1; }
    rm -f "$boards_file"
}

# What runs beside the phases on the CPU time they leave idle runs under
# SCHED_IDLE; where the scheduling class may not be chosen, at the lowest
# priority.
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)

# The fuzz targets' smoke run takes only the CPU time the whole-program tests
# leave idle (they mostly wait): its processes run beside them, and each
# target still runs its seeds and fuzzes for its few seconds.
start_fuzz_smoke() {
    start_beside fuzz "${idle[@]}" env TARVEX_FUZZ_DIR=build-san/tests/fuzz bash scripts/fuzz.sh smoke
}

# gcc builds the whole tree as a user's Release build does (-O3, -Werror),
# benchmarks included: gcc warns where clang does not, more so at -O3, where
# it looks through more inlined code, and each warning stops a user's build.
# The tests' own sources (unoptimised in every build, so the front end gives
# all their warnings) are only compiled by gcc's front end, and the rest in
# units of sixteen sources: that halves what this check costs, and only the
# linking of the test binaries goes unchecked with gcc. It builds only on
# idle CPU time, from the start of the clang build until the stop drill,
# which runs alone after it.
# On fewer than four cores the tests leave too little idle CPU for the
# tests' own sources (about 10 CPU-min of gcc's front end, which a 2-core run
# would wait for at its end): there the check covers what a user's build
# compiles but them, the test support library, doubles and peers included.
gcc_release_build() {
    local dir=build-release targets=(all)
    ((jobs >= 4)) && targets+=(tarvex-check-test-sources)
    if [[ ! -f $dir/CMakeCache.txt ]]; then
        CC=gcc CXX=g++ "${idle[@]}" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DTARVEX_TESTS_CHECK_ONLY=ON >/dev/null
    fi
    # Only what fails is shown. Ninja ends the compilers it started when a
    # failed run ends it.
    exec "${idle[@]}" ninja -C "$dir" -j "$jobs" --quiet "${targets[@]}"
}

phase "dependencies" bash -c 'bash scripts/install-deps.sh && npm ci --prefix tests/peers --no-audit --no-fund'
host_before=$(mktemp)
host_files >"$host_before"

start_beside gcc gcc_release_build
phase "build (clang, ASan + UBSan, fuzz targets)" build_sanitized
# Each ctest lists the tests of a rebuilt binary before it starts; two doing
# that at once (the long tests beside the others) can read a list the other
# is writing and silently run without its tests. List them once, here (a
# binary that cannot list its tests fails the run); the lines the binaries
# print while starting up are left out.
list_tests() {
    local output rc=0
    # ctest lists one binary after another; each starts the sanitizer runtime
    # in the sandbox. Listed side by side first, they are only read here.
    find build-san -name '*_include.cmake' -print0 |
        xargs -0 -P "$jobs" -I{} cmake -DINCLUDE_FILE={} -P scripts/list-test-binary.cmake >/dev/null 2>&1 || true
    output=$(ctest --test-dir build-san -N --quiet 2>&1) || rc=$?
    grep -v '^\[FALLBACK\]' <<<"$output" || true
    return $rc
}
phase "list the tests" list_tests
start_long_tests
phase "unit tests" unit_tests
start_fuzz_smoke
phase "whole-program tests" system_tests
phase "fuzz targets' smoke run (beside them, idle CPU only)" wait_beside fuzz
phase "long tests (started after the build)" wait_beside long
phase "gcc Release build, benchmarks included (beside, idle CPU)" wait_beside gcc
phase "stop drill (on its own)" stop_drill
phase "host fixed paths untouched" check_host_untouched
rm -f "$host_before"
