#!/usr/bin/env bash
# The benchmark: builds the release preset, writes large Quake and Quake II recordings to a
# scratch directory, joins the real recordings of ../shared/recordings into large ones when that
# folder is there, times mapcarve on them beside a dd copy of the same bytes and beside the split
# floor (split_floor writing the same level files), and prints the figures, a digest of what every
# case wrote and whether the speed and memory targets are met; then runs the archive case
# (bench/archive.sh) when the real recordings are there. Run from anywhere:
#   bash bench/run.sh
# Settings: RUNS (timed runs per case, default 5), SIZE_MB (size of the recordings built by the
# fixture writers, default 256), REAL_MB (about the size of the joined real recordings, default
# 128), RECORDINGS (the folder of real recordings, default ../shared/recordings beside the project
# root), SCRATCH (parent of the scratch directory, default /dev/shm when it has room), DIGEST (a
# file to write the "case file sha256" lines of every output to), ARCHIVE (0 leaves the archive
# case out, 1 runs it, the default when the real recordings are there), SCALE (0 leaves out the
# runs on joins of the real recordings of 10 MiB, 100 MiB and 1 GiB, 1 runs them, the default
# when the real recordings are there).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/figures.sh
source "$root/bench/figures.sh"
runs=${RUNS:-5}
size_mb=${SIZE_MB:-256}
real_mb=${REAL_MB:-128}
recordings=${RECORDINGS:-$root/../shared/recordings}
digest_file=${DIGEST:-}
archive=${ARCHIVE:-}
scale=${SCALE:-}
# The joins of "how it scales", in MiB; the largest is made when its turn comes and removed after.
scale_sizes=(10 100 1024)
levels=20

if [[ -n $digest_file ]]; then
    # The digest is written from inside the scratch directory's tree; make its name absolute.
    digest_file=$(cd "$(dirname "$digest_file")" && pwd)/$(basename "$digest_file")
fi

real=0
if [[ -d $recordings ]]; then
    real=1
    for file in "${q2_files[@]}" "${q1_files[@]}"; do
        if [[ ! -f $recordings/$file ]]; then
            echo "The real recordings folder $recordings has no $file."
            real=0
        fi
    done
    ((real)) || echo "The cases built from real recordings are skipped."
else
    echo "No real recordings at $recordings: the cases built from them are skipped."
fi

echo "Building the release preset..."
(cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target mapcarve make_recordings time_run split_floor >/dev/null)
bin=$root/build/release
mapcarve=$bin/mapcarve
make_recordings=$bin/bench/make_recordings
time_run=$bin/bench/time_run
split_floor=$bin/bench/split_floor

# The recordings, the outputs and the copies need about ten times the recordings' size (six times
# for the joined real ones); a memory file system keeps the disk's own speed out of the figures.
[[ -n $scale ]] || scale=$real
((real)) || scale=0
# The largest join of "how it scales" and what a run writes of it stand there at once.
need_kb=$((size_mb * 1024 * 10 + real * real_mb * 1024 * 6 + scale * ${scale_sizes[-1]} * 1024 * 2 + 65536))
scratch=$(mktemp -d "$(scratch_parent "$need_kb")/mapcarve-bench.XXXXXX")
writer=
cleanup() {
    if [[ -n $writer ]]; then kill "$writer" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
work=$scratch/work

echo "Writing the recordings to $scratch..."
"$make_recordings" quake2 "$scratch/big.dm2" "$size_mb" "$levels" >/dev/null
"$make_recordings" quake "$scratch/big.dem" "$size_mb" "$levels" >/dev/null
"$make_recordings" quake2 "$scratch/small.dm2" 1 "$levels" >/dev/null
"$make_recordings" quake "$scratch/small.dem" 1 "$levels" >/dev/null
input_bytes=$(stat -c %s "$scratch/big.dm2")
quake_input_bytes=$(stat -c %s "$scratch/big.dem")

if ((real)); then
    echo "Joining the real recordings of $recordings..."
    for file in "${q2_files[@]}"; do
        if [[ $(tail -c 4 "$recordings/$file" | od -An -tx1 | tr -d ' \n') == ffffffff ]]; then
            echo "  $file ends with the end marker 0xFF 0xFF 0xFF 0xFF"
        else
            echo "  $file has no end marker: its copies are joined whole"
        fi
    done
    join_quake2 "$scratch/small_real.dm2" 1
    join_quake "$scratch/small_real.dem" 1
    join_quake2 "$scratch/real.dm2" "$real_mb"
    join_quake "$scratch/real.dem" "$real_mb"
    real_q2_bytes=$(stat -c %s "$scratch/real.dm2")
    real_q1_bytes=$(stat -c %s "$scratch/real.dem")
    mkfifo "$scratch/fifo.dem"
fi

# One timed run of a command in an empty working directory: appends "seconds KiB" to the case's
# results, sets code to its exit code and output_bytes to what it wrote. The recordings are named
# relative to the working directory, as a user in a folder of demos would name them. In the
# digest round the sha256 of every file written goes to the digest, by name.
run_command() {
    local name=$1
    shift
    rm -rf "$work" && mkdir "$work"
    local result
    result=$(cd "$work" && "$time_run" "$@")
    read -r seconds kib code <<<"$result"
    echo "$seconds $kib" >>"$scratch/$name.times"
    output_bytes=$(find "$work" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    if ((digesting)) && [[ $name != floor* ]]; then
        (cd "$work" && find . -type f -printf '%P\0' | LC_ALL=C sort -z |
            xargs -0 -r -n 32 -P 8 sha256sum) | LC_ALL=C sort -k2 |
            awk -v c="$name" '{print c, $2, $1}' >>"$scratch/digest"
        echo "$name $(find "$work" -type f | wc -l) $output_bytes" >>"$scratch/written"
        find "$work" -type f -printf "$name %P %s\n" >>"$scratch/sizes"
        # The level files in the order they were written, "size name", for the case's split floor.
        find "$work" -type f -printf '%T@ %s %P\n' | LC_ALL=C sort -k1,1n -k3 | cut -d' ' -f2- >"$scratch/$name.levels"
    fi
}

# A run that must succeed: a failure ends the benchmark. A case whose recording ends in damage
# sets expected_code to the tool's exit code for that, 5.
run_case() {
    run_command "$@"
    if ((code != ${expected_code:-0})); then
        echo "$1 failed with exit code $code" >&2
        exit 1
    fi
}

# The floor for a run that writes more than it reads: the input read and copied once, then zero
# bytes added up to the given total.
floor_writing() {
    local name=$1 input=$2 total=$3
    local extra=$((total - $(stat -c %s "$input")))
    run_case "$name" sh -c 'dd if="$1" of=copy bs=64K status=none &&
        dd if=/dev/zero of=copy bs=64K count="$2" iflag=count_bytes oflag=append conv=notrunc status=none' \
        sh "$input" "$extra"
}

# A field of a mapcarve case's line in the digest round's account: 2 the files, 3 the bytes.
written() { awk -v c="$1" -v f="$2" '$1 == c {print $f}' "$scratch/written"; }

# The split floor of a case run before it in the round: the case's input read once and its level
# files, of the sizes the case wrote them, each written into a scratch file and renamed. In the
# digest round it must write as many files and bytes as the case did.
check_split_floor() {
    local name=$1 of=$2
    if ((digesting)); then
        local files
        files=$(find "$work" -type f | wc -l)
        if [[ "$files $output_bytes" != "$(written "$of" 2) $(written "$of" 3)" ]]; then
            echo "$name wrote $files files of $output_bytes bytes, $of $(written "$of" 2) of $(written "$of" 3)" >&2
            exit 1
        fi
    fi
}
run_split_floor() {
    local name=$1 of=$2 input=$3
    run_case "$name" "$split_floor" "$input" . "@$scratch/$of.levels"
    check_split_floor "$name" "$of"
}

# A run that reads the FIFO while cat feeds it the joined Quake recording. Its exit code is kept
# rather than ending the benchmark; a writer left waiting is ended once the run is over.
run_fifo() {
    local name=$1
    shift
    cat "$scratch/real.dem" >"$scratch/fifo.dem" &
    writer=$!
    run_command "$name" "$@"
    echo "$code" >>"$scratch/$name.codes"
    kill "$writer" 2>/dev/null || true
    wait "$writer" 2>/dev/null || true
    writer=
}

run_all() {
    run_case floor dd if="$scratch/big.dm2" of=copy bs=64K status=none
    run_case quake "$mapcarve" ../big.dem
    run_split_floor floor_split_quake quake ../big.dem
    run_case quake2 "$mapcarve" ../big.dm2
    run_split_floor floor_split_quake2 quake2 ../big.dm2
    run_case quake2_t "$mapcarve" -t ../big.dm2
    run_split_floor floor_split_quake2_t quake2_t ../big.dm2
    run_case quake2_s2 "$mapcarve" -s2 ../big.dm2
    s2_output_bytes=$output_bytes
    run_split_floor floor_split_quake2_s2 quake2_s2 ../big.dm2
    floor_writing floor_s2 "$scratch/big.dm2" "$s2_output_bytes"
    run_case small_quake2 "$mapcarve" ../small.dm2
    run_case small_quake2_t "$mapcarve" -t ../small.dm2
    run_case small_quake2_s2 "$mapcarve" -s2 ../small.dm2
    run_case small_quake "$mapcarve" ../small.dem
    run_case usage "$mapcarve"
    if ((real)); then
        run_case floor_real_q2 dd if="$scratch/real.dm2" of=copy bs=64K status=none
        run_case real_quake2 "$mapcarve" ../real.dm2
        run_split_floor floor_split_real_quake2 real_quake2 ../real.dm2
        run_case real_quake2_t "$mapcarve" -t ../real.dm2
        run_split_floor floor_split_real_quake2_t real_quake2_t ../real.dm2
        run_case real_quake2_s2 "$mapcarve" -s2 ../real.dm2
        real_s2_output_bytes=$output_bytes
        run_split_floor floor_split_real_quake2_s2 real_quake2_s2 ../real.dm2
        floor_writing floor_real_q2_s2 "$scratch/real.dm2" "$real_s2_output_bytes"
        run_case floor_real_q1 dd if="$scratch/real.dem" of=copy bs=64K status=none
        # The last copy of vgio_test.dem ends in bytes that no block can be: the tool says so and
        # ends with exit code 5, the code of a damaged recording.
        expected_code=5 run_case real_quake "$mapcarve" ../real.dem
        run_split_floor floor_split_real_quake real_quake ../real.dem
        run_fifo floor_fifo dd if="$scratch/fifo.dem" of=copy bs=64K status=none
        run_fifo fifo_quake "$mapcarve" ../fifo.dem
        run_fifo floor_split_fifo_quake "$split_floor" ../fifo.dem . "@$scratch/fifo_quake.levels"
        check_split_floor floor_split_fifo_quake fifo_quake
        run_case small_real_quake2 "$mapcarve" ../small_real.dm2
        run_case small_real_quake2_t "$mapcarve" -t ../small_real.dm2
        run_case small_real_quake2_s2 "$mapcarve" -s2 ../small_real.dm2
        expected_code=5 run_case small_real_quake "$mapcarve" ../small_real.dem
    fi
}

echo "Warming up and taking the digest of the outputs..."
digesting=1
: >"$scratch/digest"
: >"$scratch/written"
: >"$scratch/sizes"
run_all
digesting=0
rm -f "$scratch"/*.times "$scratch"/*.codes
for ((round = 1; round <= runs; ++round)); do
    echo "Round $round of $runs..."
    run_all
done


echo
printf 'Fixture recordings: Quake II %d bytes, Quake %d bytes, %d levels each.\n' \
    "$input_bytes" "$quake_input_bytes" "$levels"
printf 'The fixture -s2 run writes %d bytes; its floor copies the input and adds zero bytes up to that.\n' \
    "$s2_output_bytes"
if ((real)); then
    printf 'Real Quake II: %s joined %d times, %d bytes, %d levels; -s2 writes %d bytes.\n' \
        "${q2_files[*]}" "$q2_copies" "$real_q2_bytes" "$(written real_quake2 2)" "$real_s2_output_bytes"
    printf 'Real Quake: %s joined %d times, %d bytes, %d levels; also read through a FIFO.\n' \
        "${q1_files[*]}" "$q1_copies" "$real_q1_bytes" "$(written real_quake 2)"
fi
printf 'Median of %d runs.\n\n' "$runs"
printf '%-40s %9s %9s %9s %10s %9s %9s\n' "case" "seconds" "MiB/s" "x floor" "peak KiB" "split s" "x split"
# A case's row; a mapcarve case also shows its split floor's median and its ratio to it.
row() {
    local label=$1 name=$2 bytes=$3 against=$4
    local seconds split=-
    seconds=$(median "$name")
    [[ $name == floor* ]] || split=$(median "floor_split_$name")
    awk -v l="$label" -v s="$seconds" -v b="$bytes" -v f="$(median "$against")" -v k="$(peak "$name")" -v p="$split" \
        'BEGIN {
            printf "%-40s %9.3f %9.0f %9.2f %10d", l, s, b / 1048576 / s, s / f, k
            if (p == "-") printf " %9s %9s\n", "-", "-"; else printf " %9.3f %9.2f\n", p, s / p
        }'
}
row "dd bs=64K (floor)" floor "$input_bytes" floor
row "mapcarve, Quake" quake "$quake_input_bytes" floor
row "mapcarve, Quake II" quake2 "$input_bytes" floor
row "mapcarve -t, Quake II" quake2_t "$input_bytes" floor
row "dd + zeros to the -s2 size (floor)" floor_s2 "$input_bytes" floor_s2
row "mapcarve -s2, Quake II" quake2_s2 "$input_bytes" floor_s2
if ((real)); then
    row "real Quake II: dd bs=64K (floor)" floor_real_q2 "$real_q2_bytes" floor_real_q2
    row "real Quake II: mapcarve" real_quake2 "$real_q2_bytes" floor_real_q2
    row "real Quake II: mapcarve -t" real_quake2_t "$real_q2_bytes" floor_real_q2
    row "real Quake II: dd + zeros to -s2 (floor)" floor_real_q2_s2 "$real_q2_bytes" floor_real_q2_s2
    row "real Quake II: mapcarve -s2" real_quake2_s2 "$real_q2_bytes" floor_real_q2_s2
    row "real Quake: dd bs=64K (floor)" floor_real_q1 "$real_q1_bytes" floor_real_q1
    row "real Quake: mapcarve" real_quake "$real_q1_bytes" floor_real_q1
    row "real Quake, FIFO: dd bs=64K (floor)" floor_fifo "$real_q1_bytes" floor_fifo
    row "real Quake, FIFO: mapcarve" fifo_quake "$real_q1_bytes" floor_fifo
fi
echo "split s: the split floor (split_floor writing the case's level files, as many and as large, each"
echo "a scratch file renamed, from one read of its input); x split: the case's time over the split floor's."

echo
printf '%-40s %10s\n' "memory" "peak KiB"
memory_rows=("usage text only:usage" "Quake II, 1 MB:small_quake2" "Quake II -t, 1 MB:small_quake2_t"
    "Quake II -s2, 1 MB:small_quake2_s2" "Quake, 1 MB:small_quake")
if ((real)); then
    memory_rows+=("real Quake II, 1 MB:small_real_quake2" "real Quake II -t, 1 MB:small_real_quake2_t"
        "real Quake II -s2, 1 MB:small_real_quake2_s2" "real Quake, 1 MB:small_real_quake")
fi
for pair in "${memory_rows[@]}"; do
    printf '%-40s %10d\n' "${pair%%:*}" "$(peak "${pair##*:}")"
done

# What every case wrote, and the digest of it: one "case file sha256" line per file written.
echo
printf '%-40s %6s %12s  %s\n' "outputs" "files" "bytes" "sha256 of the case's digest lines"
while read -r name files bytes; do
    printf '%-40s %6d %12d  %s\n' "$name" "$files" "$bytes" \
        "$(awk -v c="$name" '$1 == c' "$scratch/digest" | sha256sum | cut -c1-64)"
done <"$scratch/written"
echo "Digest of every output: $(wc -l <"$scratch/digest") lines, sha256 $(sha256sum <"$scratch/digest" | cut -c1-64)"
if [[ -n $digest_file ]]; then
    cp "$scratch/digest" "$digest_file"
    echo "Written to $digest_file as \"case file sha256\" lines."
fi

# The FIFO case against the same recording read from a regular file: same names, same bytes.
if ((real)); then
    echo
    fifo_codes=$(sort -u "$scratch/fifo_quake.codes" | tr '\n' ' ')
    [[ $fifo_codes == "5 " ]] || echo "NOTE    the FIFO run's exit codes: $fifo_codes"
    awk '$1 == "real_quake" {print $2, $3}' "$scratch/digest" >"$scratch/regular.sums"
    awk '$1 == "fifo_quake" {print $2, $3}' "$scratch/digest" >"$scratch/fifo.sums"
    if cmp -s "$scratch/regular.sums" "$scratch/fifo.sums"; then
        echo "same    the FIFO run wrote the same files, byte for byte, as the run on the regular file"
    else
        # Names written by one run only, and names written by both with other bytes.
        only_regular=$(LC_ALL=C join -v1 "$scratch/regular.sums" "$scratch/fifo.sums" | wc -l)
        only_fifo=$(LC_ALL=C join -v2 "$scratch/regular.sums" "$scratch/fifo.sums" | wc -l)
        LC_ALL=C join "$scratch/regular.sums" "$scratch/fifo.sums" | awk '$2 != $3 {print $1}' >"$scratch/changed"
        echo "DIFFERS the FIFO run's output is not the regular file run's (this alone fails nothing):"
        echo "        FIFO $(written fifo_quake 2) files of $(written fifo_quake 3) bytes," \
            "regular file $(written real_quake 2) files of $(written real_quake 3) bytes;"
        echo "        $only_regular names written only from the regular file, $only_fifo only from the FIFO," \
            "$(wc -l <"$scratch/changed") written by both with other bytes"
        if [[ -s $scratch/changed ]]; then
            while read -r file; do
                printf '        %s: %d bytes from the regular file, %d from the FIFO\n' "$file" \
                    "$(awk -v f="$file" '$1 == "real_quake" && $2 == f {print $3}' "$scratch/sizes")" \
                    "$(awk -v f="$file" '$1 == "fifo_quake" && $2 == f {print $3}' "$scratch/sizes")"
            done < <(head -3 "$scratch/changed")
        fi
    fi
fi

echo
speed() {
    local label=$1 name=$2 against=$3 most=$4
    local r
    r=$(ratio "$name" "$against")
    verdict "$label within ${most}x its floor ($r)" "$r <= $most"
}
speed "Quake splitting" quake floor 1.2
speed "Quake II rewriting" quake2 floor 2.5
speed "Quake II rewriting -t" quake2_t floor 2.5
speed "Quake II rewriting -s2" quake2_s2 floor_s2 2
if ((real)); then
    speed "real Quake splitting" real_quake floor_real_q1 1.2
    if cmp -s "$scratch/regular.sums" "$scratch/fifo.sums"; then
        speed "real Quake splitting through a FIFO" fifo_quake floor_fifo 1.2
    else
        # A run that did not split the recording has no speed of splitting to judge.
        echo "MISSED  real Quake splitting through a FIFO within 1.2x its floor" \
            "($(ratio fifo_quake floor_fifo), not judged: its output differs from the regular file's)"
    fi
    speed "real Quake II rewriting" real_quake2 floor_real_q2 3
    speed "real Quake II rewriting -t" real_quake2_t floor_real_q2 3.2
    speed "real Quake II rewriting -s2" real_quake2_s2 floor_real_q2_s2 2
fi
# The real recordings against their split floors, the least any splitter can cost for the files.
split_speed() {
    local label=$1 name=$2 most=$3
    local r
    r=$(ratio "$name" "floor_split_$name")
    verdict "$label within ${most}x its split floor ($r)" "$r <= $most"
}
if ((real)); then
    split_speed "real Quake splitting" real_quake 1.05
    if cmp -s "$scratch/regular.sums" "$scratch/fifo.sums"; then
        split_speed "real Quake splitting through a FIFO" fifo_quake 1.05
    fi
    split_speed "real Quake II rewriting" real_quake2 2
    split_speed "real Quake II rewriting -t" real_quake2_t 2.1
    split_speed "real Quake II rewriting -s2" real_quake2_s2 1.6
fi
# Every case beside the run of its kind on a 1 MB recording.
pairs=(quake:small_quake quake2:small_quake2 quake2_t:small_quake2_t quake2_s2:small_quake2_s2)
if ((real)); then
    pairs+=(real_quake:small_real_quake fifo_quake:small_real_quake real_quake2:small_real_quake2
        real_quake2_t:small_real_quake2_t real_quake2_s2:small_real_quake2_s2)
fi
largest=0
largest_case=
for pair in "${pairs[@]}"; do
    k=$(peak "${pair%%:*}")
    if ((k > largest)); then
        largest=$k
        largest_case=${pair%%:*}
    fi
done
verdict "peak resident memory under 4096 KiB in every case (largest $largest KiB, $largest_case)" "$largest < 4096"
for pair in "${pairs[@]}"; do
    big=$(peak "${pair%%:*}")
    small=$(peak "${pair##*:}")
    verdict "${pair%%:*}: no more than 512 KiB above ${pair##*:} ($((big - small)) KiB)" "$big - $small <= 512"
done

# How it scales: the real recordings joined to each size of scale_sizes (in MiB), run once to warm
# up and then `runs` times in turn, each join made when its turn comes and removed after it.
scale_runs() {
    local mib=$1 round
    join_quake2 "$scratch/scale.dm2" "$mib"
    join_quake "$scratch/scale.dem" "$mib"
    echo "$mib $(stat -c %s "$scratch/scale.dm2") $(stat -c %s "$scratch/scale.dem")" >>"$scratch/scale.sizes"
    for ((round = 0; round <= runs; ++round)); do
        ((round == 1)) && rm -f "$scratch/scale_q2_$mib.times" "$scratch/scale_q1_$mib.times"
        run_command "scale_q2_$mib" "$mapcarve" ../scale.dm2
        ((code == 0)) || echo "NOTE    the run on the Quake II join of $mib MiB ended with exit code $code"
        run_command "scale_q1_$mib" "$mapcarve" ../scale.dem
        # The last copy of vgio_test.dem ends the join in damage: exit code 5.
        ((code == 5)) || echo "NOTE    the run on the Quake join of $mib MiB ended with exit code $code"
    done
    rm -rf "$work" "$scratch/scale.dm2" "$scratch/scale.dem"
}

if [[ $scale == 1 ]]; then
    echo
    echo "How it scales: the real recordings joined to about ${scale_sizes[*]} MiB, median of $runs runs..."
    : >"$scratch/scale.sizes"
    for mib in "${scale_sizes[@]}"; do scale_runs "$mib"; done
    printf '%-32s %12s %9s %9s %10s\n' "how it scales" "bytes" "seconds" "MiB/s" "peak KiB"
    while read -r mib q2_bytes q1_bytes; do
        for game in q2 q1; do
            bytes=$q2_bytes label="real Quake II, $mib MiB"
            [[ $game == q1 ]] && bytes=$q1_bytes label="real Quake, $mib MiB"
            awk -v l="$label" -v b="$bytes" -v s="$(median "scale_${game}_$mib")" -v k="$(peak "scale_${game}_$mib")" \
                'BEGIN {printf "%-32s %12d %9.3f %9.0f %10d\n", l, b, s, b / 1048576 / s, k}'
        done
    done <"$scratch/scale.sizes"
    largest=0
    for mib in "${scale_sizes[@]}"; do
        for game in q2 q1; do
            k=$(peak "scale_${game}_$mib")
            ((k > largest)) && largest=$k
        done
    done
    verdict "peak resident memory under 4096 KiB at every size up to ${scale_sizes[-1]} MiB (largest $largest KiB)" \
        "$largest < 4096"
    for game in q2 q1; do
        # In proportion: the largest join's seconds a byte within a fifth of the 100 MiB one's.
        column=2 label="real Quake II"
        [[ $game == q1 ]] && column=3 label="real Quake"
        r=$(awk -v a="$(median "scale_${game}_${scale_sizes[-1]}")" -v b="$(median "scale_${game}_100")" \
            -v x="$(awk -v m="${scale_sizes[-1]}" -v c=$column '$1 == m {print $c}' "$scratch/scale.sizes")" \
            -v y="$(awk -v c=$column '$1 == 100 {print $c}' "$scratch/scale.sizes")" \
            'BEGIN {printf "%.2f", (a / x) / (b / y)}')
        verdict "$label: time in proportion to size, a byte of the ${scale_sizes[-1]} MiB join within 1.2x the time of one of the 100 MiB join ($r)" \
            "$r <= 1.2"
    done
fi

# The archive case, in a scratch directory of its own once this one is gone.
[[ -n $archive ]] || archive=$real
if [[ $archive == 1 ]]; then
    echo
    cleanup
    trap - EXIT
    RUNS=$runs RECORDINGS=$recordings SCRATCH=${SCRATCH:-} bash "$root/bench/archive.sh"
fi
