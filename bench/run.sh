#!/usr/bin/env bash
# The benchmark: builds the release preset, writes large Quake and Quake II recordings to a
# scratch directory, times mapcarve on them beside a dd copy of the same bytes, and prints the
# figures and whether the speed and memory targets are met. Run from anywhere:
#   bash bench/run.sh
# Settings: RUNS (timed runs per case, default 5), SIZE_MB (size of the large recordings,
# default 256), SCRATCH (parent of the scratch directory, default /dev/shm when it has room).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-5}
size_mb=${SIZE_MB:-256}
levels=20

echo "Building the release preset..."
(cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target mapcarve make_recordings time_run >/dev/null)
bin=$root/build/release
mapcarve=$bin/mapcarve
make_recordings=$bin/bench/make_recordings
time_run=$bin/bench/time_run

# The recordings, the outputs and the copies need about ten times the recording's size; a
# memory file system keeps the disk's own speed out of the figures.
need_kb=$((size_mb * 1024 * 10))
parent=${SCRATCH:-}
if [[ -z $parent ]]; then
    parent=/tmp
    if [[ -d /dev/shm ]] && (($(df -Pk /dev/shm | awk 'NR == 2 {print $4}') > need_kb)); then
        parent=/dev/shm
    fi
fi
scratch=$(mktemp -d "$parent/mapcarve-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
work=$scratch/work

echo "Writing the recordings to $scratch..."
"$make_recordings" quake2 "$scratch/big.dm2" "$size_mb" "$levels" >/dev/null
"$make_recordings" quake "$scratch/big.dem" "$size_mb" "$levels" >/dev/null
"$make_recordings" quake2 "$scratch/small.dm2" 1 "$levels" >/dev/null
"$make_recordings" quake "$scratch/small.dem" 1 "$levels" >/dev/null
input_bytes=$(stat -c %s "$scratch/big.dm2")
quake_input_bytes=$(stat -c %s "$scratch/big.dem")

# One timed run of a case in an empty working directory: appends "seconds KiB" to its results.
# The output is counted after the run. The recordings are named relative to the working
# directory, since mapcarve reads an argument that begins with '/' as an option.
run_case() {
    local name=$1
    shift
    rm -rf "$work" && mkdir "$work"
    local result
    result=$(cd "$work" && "$time_run" "$@")
    read -r seconds kib code <<<"$result"
    if ((code != 0)); then
        echo "$name failed with exit code $code" >&2
        exit 1
    fi
    echo "$seconds $kib" >>"$scratch/$name.times"
    output_bytes=$(find "$work" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
}

# The floor for a run that writes more than it reads: the input read and copied once, then
# zero bytes added up to the given total.
floor_writing() {
    local total=$1
    local extra=$((total - input_bytes))
    run_case floor_s2 sh -c 'dd if="$1" of=copy bs=64K status=none &&
        dd if=/dev/zero of=copy bs=64K count="$2" iflag=count_bytes oflag=append conv=notrunc status=none' \
        sh "$scratch/big.dm2" "$extra"
}

run_all() {
    run_case floor dd if="$scratch/big.dm2" of=copy bs=64K status=none
    run_case quake "$mapcarve" ../big.dem
    run_case quake2 "$mapcarve" ../big.dm2
    run_case quake2_t "$mapcarve" -t ../big.dm2
    run_case quake2_s2 "$mapcarve" -s2 ../big.dm2
    s2_output_bytes=$output_bytes
    floor_writing "$s2_output_bytes"
    run_case small_quake2 "$mapcarve" ../small.dm2
    run_case small_quake2_t "$mapcarve" -t ../small.dm2
    run_case small_quake "$mapcarve" ../small.dem
    run_case usage "$mapcarve"
}

echo "Warming up..."
run_all
rm -f "$scratch"/*.times
for ((round = 1; round <= runs; ++round)); do
    echo "Round $round of $runs..."
    run_all
done

median() { sort -n -k1 "$scratch/$1.times" | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
peak() { sort -n -k2 "$scratch/$1.times" | tail -1 | awk '{print $2}'; }

floor=$(median floor)
floor_s2=$(median floor_s2)
echo
printf 'Recordings: Quake II %d bytes, Quake %d bytes, %d levels each; median of %d runs.\n' \
    "$input_bytes" "$quake_input_bytes" "$levels" "$runs"
printf 'The -s2 run writes %d bytes; its floor copies the input and adds zero bytes up to that.\n\n' \
    "$s2_output_bytes"
printf '%-34s %9s %9s %9s %10s\n' "case" "seconds" "MiB/s" "x floor" "peak KiB"
row() {
    local label=$1 name=$2 bytes=$3 against=$4
    local seconds
    seconds=$(median "$name")
    awk -v l="$label" -v s="$seconds" -v b="$bytes" -v f="$against" -v k="$(peak "$name")" \
        'BEGIN {printf "%-34s %9.3f %9.0f %9.2f %10d\n", l, s, b / 1048576 / s, s / f, k}'
}
row "dd bs=64K (floor)" floor "$input_bytes" "$floor"
row "mapcarve, Quake" quake "$quake_input_bytes" "$floor"
row "mapcarve, Quake II" quake2 "$input_bytes" "$floor"
row "mapcarve -t, Quake II" quake2_t "$input_bytes" "$floor"
row "dd + zeros to the -s2 size (floor)" floor_s2 "$input_bytes" "$floor_s2"
row "mapcarve -s2, Quake II" quake2_s2 "$input_bytes" "$floor_s2"
echo
printf '%-34s %10s\n' "memory" "peak KiB"
for pair in "usage text only:usage" "Quake II, 1 MB:small_quake2" "Quake II -t, 1 MB:small_quake2_t" \
    "Quake, 1 MB:small_quake"; do
    printf '%-34s %10d\n' "${pair%%:*}" "$(peak "${pair##*:}")"
done

echo
verdict() { if awk "BEGIN {exit !($2)}"; then echo "met     $1"; else echo "MISSED  $1"; fi; }
ratio() { awk -v a="$(median "$1")" -v b="$2" 'BEGIN {print a / b}'; }
verdict "Quake splitting within 1.3x the floor ($(ratio quake "$floor"))" "$(ratio quake "$floor") <= 1.3"
verdict "Quake II rewriting within 2x ($(ratio quake2 "$floor"))" "$(ratio quake2 "$floor") <= 2.0"
verdict "Quake II rewriting -t within 2.2x ($(ratio quake2_t "$floor"))" "$(ratio quake2_t "$floor") <= 2.2"
largest=0
for name in quake quake2 quake2_t quake2_s2; do
    k=$(peak "$name")
    ((k > largest)) && largest=$k
done
verdict "peak resident memory under 4096 KiB ($largest KiB)" "$largest < 4096"
for pair in "quake2:small_quake2" "quake2_t:small_quake2_t" "quake:small_quake"; do
    big=$(peak "${pair%%:*}")
    small=$(peak "${pair##*:}")
    verdict "${pair%%:*}: no more than 512 KiB above the 1 MB run ($((big - small)) KiB)" \
        "$big - $small <= 512"
done
