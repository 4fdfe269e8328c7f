#!/usr/bin/env bash
# Runs both fuzz targets at once for a bounded time, each in libFuzzer's fork mode with several
# workers, from the generated seeds and the kept corpus; fails on any crash, sanitizer report,
# leak, timeout or memory blow-up, whose input is left in <build dir>/fuzz-artifacts/.
# Usage: fuzz/run_fuzzers.sh <build dir> <seconds> <workers per target> [extra libFuzzer flags]
set -euo pipefail
build=$(realpath "$1")
seconds=$2
workers=$3
shift 3
extra=("$@")
source_dir=$(realpath "$(dirname "$0")")

# Paths must be absolute: the targets work in a directory of their own on /dev/shm.
"$build/fuzz/mapcarve_seed_generator" "$build/fuzz-seeds/quake2" "$build/fuzz-seeds/quake" >/dev/null

run_target() {
    local target=$1 seeds=$2 dictionary=$3
    mkdir -p "$build/fuzz-corpus/$target" "$build/fuzz-artifacts/$target"
    "$build/fuzz/$target" -fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
        -dict="$source_dir/dictionaries/$dictionary" -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$target/" ${extra[@]+"${extra[@]}"} \
        "$build/fuzz-corpus/$target" "$build/fuzz-seeds/$seeds" >"$build/fuzz-$target.log" 2>&1
}

pids=()
run_target quake2_rewriter_fuzzer quake2 quake2.dict & pids+=($!)
run_target quake_splitter_fuzzer quake quake.dict & pids+=($!)
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

for target in quake2_rewriter_fuzzer quake_splitter_fuzzer; do
    log="$build/fuzz-$target.log"
    # The last status line carries the count of executions of all workers together.
    echo "$target: $(grep -E '^#[0-9]+' "$log" | tail -1)"
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|Output invariant broken' "$log"; then
        status=1
    fi
    if [ -n "$(ls -A "$build/fuzz-artifacts/$target")" ]; then
        echo "$target: inputs that broke a run:"; ls "$build/fuzz-artifacts/$target"
        status=1
    fi
    [ "$status" -eq 0 ] || tail -40 "$log"
done
exit "$status"
