#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz. "smoke" runs each briefly, side by
# side (CI); "run NAME [SECONDS]" fuzzes one target for longer.
#
# The targets are those of the clang sanitizer tree (build-san/, see
# scripts/sanitized-build.sh), built here unless TARVEX_FUZZ_DIR names a
# folder of targets built already (scripts/test.sh builds the whole tree
# first). Every target built is run, whoever added it.
#
# Each target starts from its seed corpus tests/fuzz/corpus/<name without
# _fuzz>/ when there is one. The seeds are only read: what the run finds goes
# to the writable corpus beside the target (<target>.corpus/).
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_dir=${TARVEX_FUZZ_DIR:-}
if [[ -z $fuzz_dir ]]; then
    fuzz_dir=build-san/tests/fuzz
    bash scripts/sanitized-build.sh tarvex-fuzz-targets
fi
# About 30 targets, one per core: five seconds each (from the seeds) smoke
# them all in about a minute and a half on two cores.
seconds=${FUZZ_SMOKE_SECONDS:-5}

# The corpus folders of one target: the writable one first, then its seeds.
corpora() {
    local target=$1 name
    name=$(basename "$target")
    mkdir -p "$target.corpus"
    printf '%s\n' "$target.corpus"
    if [[ -d tests/fuzz/corpus/${name%_fuzz} ]]; then
        printf '%s\n' "tests/fuzz/corpus/${name%_fuzz}"
    fi
}

# A target's dictionary, tests/fuzz/dictionaries/<name without _fuzz>.dict,
# when it has one: protocol tokens the mutations would take long to spell.
dictionary() {
    local name
    name=$(basename "$1")
    if [[ -f tests/fuzz/dictionaries/${name%_fuzz}.dict ]]; then
        echo "-dict=tests/fuzz/dictionaries/${name%_fuzz}.dict"
    fi
}

# Targets whose input may be as large as a WebSocket message: libFuzzer's
# default stays near 4 KiB and would never try the sizes that matter.
max_len() {
    case $(basename "$1") in
        sdp_parse_fuzz | sdp_answer_fuzz | signalling_message_fuzz) echo -max_len=262144 ;;
        *) ;;
    esac
}

mode=${1:-smoke}
case "$mode" in
    smoke)
        # Targets run side by side, one per core; each prints its last lines
        # when it ends, and any crash fails the run.
        smoke_one() {
            local target=$1 log rc=0 dirs
            mapfile -t dirs < <(corpora "$target")
            log=$("$target" -max_total_time="$FUZZ_SMOKE_SECONDS" -print_final_stats=0 $(max_len "$target") $(dictionary "$target") "${dirs[@]}" 2>&1) || rc=$?
            printf '== fuzz %s (%s s, seeds: %s)\n%s\n' "$(basename "$target")" "$FUZZ_SMOKE_SECONDS" \
                "$( ((${#dirs[@]} > 1)) && echo "${dirs[1]}" || echo none)" "$(grep -E "DONE|^Done [0-9]+ runs" <<<"$log" | tail -n 2)"
            if ((rc != 0)); then
                printf '%s\n' "$log" | tail -n 60
                echo "== fuzz $(basename "$target") FAILED"
            fi
            return $rc
        }
        export -f smoke_one corpora max_len dictionary
        export FUZZ_SMOKE_SECONDS=$seconds
        mapfile -t targets < <(find "$fuzz_dir" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
        if ((${#targets[@]} == 0)); then
            echo "fuzz.sh: no fuzz targets in $fuzz_dir" >&2
            exit 1
        fi
        printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'smoke_one "$1"' _ {}
        ;;
    run)
        target=$fuzz_dir/$2
        mapfile -t dirs < <(corpora "$target")
        "$target" -max_total_time="${3:-600}" $(max_len "$target") $(dictionary "$target") "${dirs[@]}"
        ;;
    *) echo "usage: fuzz.sh [smoke | run NAME [SECONDS]]" >&2; exit 2 ;;
esac
