#!/usr/bin/env bash
# The archive case: builds, in a scratch directory, a folder of recordings made by copying and
# joining the real ones of ../shared/recordings (both games, in two subfolders, every third one
# gzipped), splits the folder with mapcarve -j<processors>, -j4 and -j1, and times that beside the
# split floor run over the same recordings in parallel with xargs -P<processors>. bench/run.sh
# runs it at its end; alone, from anywhere:
#   bash bench/archive.sh
# Settings: RUNS (timed runs per case, default 5), ARCHIVE_COUNT (recordings, default 240),
# ARCHIVE_MB (about their uncompressed size, in MiB, default 576), JOBS (the processors, default
# nproc), RECORDINGS (the folder of real recordings, default ../shared/recordings beside the
# project root), SCRATCH (parent of the scratch directory, default /dev/shm when it has room),
# MAPCARVE (the executable to measure, default build/release/mapcarve).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/figures.sh
source "$root/bench/figures.sh"
runs=${RUNS:-5}
count=${ARCHIVE_COUNT:-240}
archive_mb=${ARCHIVE_MB:-576}
jobs=${JOBS:-$(nproc)}
recordings=${RECORDINGS:-$root/../shared/recordings}

q2_files=(libq2_testduel.dm2 libq2_test.dm2)
q1_files=(librequake_MEDSR.dem librequake_demo1_lite.dem vgio_test.dem)
if [[ ! -d $recordings ]]; then
    echo "Archive case skipped: no real recordings at $recordings."
    exit 0
fi
for file in "${q2_files[@]}" "${q1_files[@]}"; do
    if [[ ! -f $recordings/$file ]]; then
        echo "Archive case skipped: the real recordings folder $recordings has no $file."
        exit 0
    fi
done

echo "Archive case: building the release preset..."
(cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target mapcarve time_run split_floor >/dev/null)
bin=$root/build/release
mapcarve=${MAPCARVE:-$bin/mapcarve}
time_run=$bin/bench/time_run
split_floor=$bin/bench/split_floor

# The recordings, the level files of the run that learns their sizes, and the outputs of a timed
# run need about four times the archive's size.
need_kb=$((archive_mb * 1024 * 4))
scratch=$(mktemp -d "$(scratch_parent "$need_kb")/mapcarve-archive.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
work=$scratch/work

# The tool splits a folder with -j once it takes a folder of recordings, gzipped ones among them,
# and -j with its number as the next argument; a list run of such a folder shows whether it does.
mkdir "$scratch/probe"
cp "$root/examples/sample.dem" "$scratch/probe/"
gzip -nc "$root/examples/sample.dm2" >"$scratch/probe/sample.dm2.gz"
probe_code=0
"$mapcarve" -l -j 2 "$scratch/probe" >/dev/null 2>&1 || probe_code=$?
if ((probe_code != 0)); then
    echo "Archive case skipped: the tool takes no -j yet ($mapcarve -l -j 2 on a folder of a .dem and a" \
        ".dm2.gz exits $probe_code)."
    exit 0
fi

# The pieces the recordings are joined from. Quake II: the real recordings back to back, each
# without its end marker (the last four bytes, 0xFF 0xFF 0xFF 0xFF); a joined recording ends with
# the last file's marker when it had one. Every piece starts with its own svc_serverdata, so the
# levels follow one another as blocks. Quake: the first file's CD-track line (up to and including
# the first 0x0A byte), and the blocks of every file without their CD-track lines.
units=$scratch/units
mkdir "$units"
q2_marker=$(quake2_unit "$units/quake2")
: >"$units/quake"
first=1
for file in "${q1_files[@]}"; do
    line=$(head -c 64 "$recordings/$file" | od -An -tu1 -v | tr -s ' ' '\n' | grep -n '^10$' | head -1 | cut -d: -f1)
    if [[ -z $line ]]; then
        echo "$file has no CD-track line in its first 64 bytes" >&2
        exit 1
    fi
    ((first)) && head -c "$line" "$recordings/$file" >"$units/cd_line"
    first=0
    tail -c +$((line + 1)) "$recordings/$file" >>"$units/quake"
done

# Recording i is Quake II for even i and Quake for odd i, in archive/quake2 or archive/quake; its
# size is the average (ARCHIVE_MB over ARCHIVE_COUNT) times 1/4, 2/4, 4/4, 6/4 or 7/4 in turn,
# rounded up to whole copies of its game's piece. Every third one is gzipped.
echo "Archive case: joining $count recordings from $recordings..."
archive=$scratch/archive
mkdir -p "$archive/quake2" "$archive/quake"
factors=(1 2 4 6 7)
average=$(((archive_mb << 20) / count))
q2_unit=$(stat -c %s "$units/quake2")
q1_unit=$(stat -c %s "$units/quake")
: >"$scratch/to_gzip"
: >"$scratch/recordings"
uncompressed=0
q2_count=0
gzipped=0
for ((i = 0; i < count; ++i)); do
    want=$((average * factors[(i / 2) % 5] / 4))
    number=$(printf '%03d' "$i")
    if ((i % 2 == 0)); then
        copies=$(((want + q2_unit - 1) / q2_unit))
        name=quake2/q2_$number.dm2
        {
            for ((c = 0; c < copies; ++c)); do cat "$units/quake2"; done
            ((q2_marker)) && printf '\377\377\377\377'
        } >"$archive/$name"
        q2_count=$((q2_count + 1))
    else
        copies=$(((want + q1_unit - 1) / q1_unit))
        name=quake/q1_$number.dem
        {
            cat "$units/cd_line"
            for ((c = 0; c < copies; ++c)); do cat "$units/quake"; done
        } >"$archive/$name"
    fi
    uncompressed=$((uncompressed + $(stat -c %s "$archive/$name")))
    if ((i % 3 == 2)); then
        echo "$archive/$name" >>"$scratch/to_gzip"
        name=$name.gz
        gzipped=$((gzipped + 1))
    fi
    echo "$number $name" >>"$scratch/recordings"
done
xargs -P "$jobs" -n 4 gzip -n <"$scratch/to_gzip"
on_disk=$(find "$archive" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')

# The level files of every recording, "size name" in the order written, learnt from a run of the
# tool on that recording alone into a folder of its own. The split floor writes them under names
# that begin with the recording's number, so that all of them go into one folder.
echo "Archive case: learning the level files of each recording..."
learn=$scratch/learn
levels=$scratch/levels
mkdir "$learn" "$levels"
# shellcheck disable=SC2016
# The joined real Quake recordings end in bytes that are no whole block: exit code 5 is theirs.
if ! xargs -P "$jobs" -L 1 sh -c 'mkdir "$1/$3" && { "$0" -o"$1/$3" "$2/$4" >/dev/null; c=$?; [ $c -eq 0 ] || [ $c -eq 5 ]; }' \
    "$mapcarve" "$learn" "$archive" <"$scratch/recordings"; then
    echo "Archive case: mapcarve failed on a recording of the archive alone" >&2
    exit 1
fi
: >"$scratch/floor_list"
while read -r number name; do
    find "$learn/$number" -type f -printf '%T@ %s %P\n' | LC_ALL=C sort -k1,1n -k3 |
        awk -v n="$number" '{size = $2; sub(/^[^ ]+ [^ ]+ /, ""); print size, n "_" $0}' >"$levels/$number.levels"
    echo "../archive/$name $levels/$number.levels" >>"$scratch/floor_list"
done <"$scratch/recordings"
level_files=$(find "$learn" -type f | wc -l)
level_bytes=$(find "$learn" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
rm -rf "$learn"

# One timed run in an empty working directory, the archive named relative to it: appends
# "seconds KiB" to the case's results. In the digest round, the sha256 of every file written goes
# to the case's digest, by name; every run must end with exit code 0, or 5 for the damage that
# the joined real Quake recordings end in.
digesting=0
run_case() {
    local name=$1
    shift
    rm -rf "$work" && mkdir "$work"
    local seconds kib code
    read -r seconds kib code < <(cd "$work" && "$time_run" "$@")
    if ((code != 0 && code != 5)); then
        echo "Archive case: $name failed with exit code $code" >&2
        exit 1
    fi
    echo "$seconds $kib" >>"$scratch/$name.times"
    if ((digesting)); then
        local files bytes
        files=$(find "$work" -type f | wc -l)
        bytes=$(find "$work" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
        if [[ "$files $bytes" != "$level_files $level_bytes" ]]; then
            echo "Archive case: $name wrote $files files of $bytes bytes; the recordings split one by one" \
                "wrote $level_files of $level_bytes" >&2
            exit 1
        fi
        if [[ $name != floor ]]; then
            (cd "$work" && find . -type f -printf '%P\0' | LC_ALL=C sort -z |
                xargs -0 -r -n 32 -P "$jobs" sha256sum) | LC_ALL=C sort -k2 >"$scratch/$name.sums"
        fi
    fi
}

# The split floor of each recording, up to JOBS at once; a gzipped one is read through gzip -dc,
# as a splitter has to unpack it too.
# shellcheck disable=SC2016
floor_script='case $1 in
    *.gz) gzip -dc -- "$1" | exec "$0" - . "@$2" ;;
    *) exec "$0" "$1" . "@$2" ;;
esac'
job_counts=$(printf '%s\n' "$jobs" 4 1 | awk '!seen[$1]++')
run_all() {
    run_case floor xargs -P "$jobs" -L 1 -a "$scratch/floor_list" sh -c "$floor_script" "$split_floor"
    for n in $job_counts; do
        run_case "j$n" "$mapcarve" "-j$n" ../archive
    done
}

echo "Archive case: warming up and taking the digest of the outputs..."
digesting=1
run_all
digesting=0
rm -f "$scratch"/*.times
for ((round = 1; round <= runs; ++round)); do
    echo "Archive case: round $round of $runs..."
    run_all
done

in_flight() { echo $(($1 < count ? $1 : count)); }
# The process alone: what a run that splits nothing holds, its libraries and its tables.
read -r _ alone_kib _ < <("$time_run" "$mapcarve" --version)

echo
printf 'Archive: %d recordings (%d Quake II, %d Quake; %d gzipped), %d bytes uncompressed, %d on disk;\n' \
    "$count" "$q2_count" "$((count - q2_count))" "$gzipped" "$uncompressed" "$on_disk"
printf '%d level files of %d bytes. %d processors (%s), %s. Median of %d runs.\n\n' "$level_files" "$level_bytes" \
    "$(nproc)" "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)" "$(date -u +%Y-%m-%d)" "$runs"
printf '%-40s %9s %9s %9s %10s %10s\n' "case" "seconds" "MiB/s" "x split" "peak KiB" "KiB a job"
row() {
    local label=$1 name=$2 per_job=$3
    awk -v l="$label" -v s="$(median "$name")" -v b="$uncompressed" -v f="$(median floor)" -v k="$(peak "$name")" \
        -v j="$per_job" -v a="$alone_kib" 'BEGIN {
            printf "%-40s %9.3f %9.0f %9.2f %10d", l, s, b / 1048576 / s, s / f, k
            if (j == "-") printf " %10s\n", "-"; else printf " %10d\n", (k - a) / j
        }'
}
row "split floor, xargs -P$jobs" floor -
for n in $job_counts; do
    row "mapcarve -j$n" "j$n" "$(in_flight "$n")"
done
echo "MiB/s: uncompressed recording bytes per second. x split: the time over the split floor's."
echo "peak KiB: the largest resident set of the process and its children (for the floor, the largest"
echo "of its processes). KiB a job: over the process alone ($alone_kib KiB, mapcarve --version), for"
echo "each recording walked at once, what the output ordering holds counted in (the recordings that"
echo "wait for their turn to name their levels, each with its lines and what its walk left)."

echo
same=1
for n in $job_counts; do
    if ! cmp -s "$scratch/j1.sums" "$scratch/j$n.sums"; then
        same=0
        echo "DIFFERS mapcarve -j$n did not write the files of -j1, name for name and byte for byte"
    fi
done
options=$(for n in $job_counts; do printf -- ' -j%s' "$n"; done)
((same)) && echo "same    mapcarve wrote the same files with$options, name for name and byte for byte"

r=$(ratio "j$jobs" floor)
verdict "archive split with -j$jobs within 1.2x the split floor over xargs -P$jobs ($r)" "$r <= 1.2"
r=$(ratio j1 j4)
if (($(nproc) >= 4)); then
    verdict "archive split with -j4 at least 3 times as fast as -j1 ($r)" "$r >= 3"
else
    echo "-       archive split with -j4 at least 3 times as fast as -j1 ($r): not judged, as this machine has $(nproc) processors"
fi
for n in $job_counts; do
    k=$(peak "j$n")
    f=$(in_flight "$n")
    verdict "archive split with -j$n: peak $k KiB, over the process alone's $alone_kib KiB under 4096 KiB for each of $f recordings walked at once (what the output ordering holds counted in)" \
        "$k - $alone_kib < 4096 * $f"
done
