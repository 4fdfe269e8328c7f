# shellcheck shell=bash
# What the benchmark scripts share, sourced by them: where the scratch directory goes, how the
# real recordings are joined into large ones, and how a case's timed runs become figures and
# verdicts. A case's runs are lines "seconds KiB" in $scratch/<case>.times.

# The parent of a scratch directory that needs about $1 KiB: SCRATCH when set, else /dev/shm when
# it has that much room (a memory file system keeps the disk's own speed out of the figures),
# else /tmp.
scratch_parent() {
    if [[ -n ${SCRATCH:-} ]]; then
        echo "$SCRATCH"
    elif [[ -d /dev/shm ]] && (($(df -Pk /dev/shm | awk 'NR == 2 {print $4}') > $1)); then
        echo /dev/shm
    else
        echo /tmp
    fi
}

# shellcheck disable=SC2154 # scratch is the sourcing script's
median() { sort -n -k1 "$scratch/$1.times" | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
peak() { sort -n -k2 "$scratch/$1.times" | tail -1 | awk '{print $2}'; }
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { if awk "BEGIN {exit !($2)}"; then echo "met     $1"; else echo "MISSED  $1"; fi; }

# The real recordings that the joins are made of, in order, from the sourcing script's folder of
# real recordings, $recordings; the joins are written into its $scratch.
q2_files=(libq2_testduel.dm2 libq2_test.dm2)
q1_files=(librequake_MEDSR.dem librequake_demo1_lite.dem vgio_test.dem)

# Copies of one file back to back until they come to about the given number of MiB (at least
# one copy); prints the number of copies.
repeat_file() {
    local unit=$1 out=$2 mib=$3
    local unit_bytes copies
    unit_bytes=$(stat -c %s "$unit")
    copies=$((((mib << 20) + unit_bytes / 2) / unit_bytes))
    ((copies > 0)) || copies=1
    for ((i = 0; i < copies; ++i)); do cat "$unit"; done >>"$out"
    echo "$copies"
}

# The real Quake II recordings back to back in one file, each without its end marker (the last
# four bytes, 0xFF 0xFF 0xFF 0xFF); prints 1 when the last file had one, else 0.
quake2_unit() {
    local unit=$1 marker=0 file
    : >"$unit"
    for file in "${q2_files[@]}"; do
        if [[ $(tail -c 4 "$recordings/$file" | od -An -tx1 | tr -d ' \n') == ffffffff ]]; then
            head -c -4 "$recordings/$file" >>"$unit"
            marker=1
        else
            cat "$recordings/$file" >>"$unit"
            marker=0
        fi
    done
    echo "$marker"
}

# The joined Quake II recording: each copy of the real recordings without its end marker but the
# last one, which keeps it.
join_quake2() {
    local out=$1 mib=$2
    local unit=$scratch/unit.dm2 marker
    marker=$(quake2_unit "$unit")
    : >"$out"
    q2_copies=$(repeat_file "$unit" "$out" "$mib")
    # The last file's marker, taken off its last copy above, ends the recording.
    ((marker)) && printf '\377\377\377\377' >>"$out"
    rm -f "$unit"
}

# The joined Quake recording: the first file whole, every later copy without its first line (the
# CD-track line, up to and including the first 0x0A byte).
join_quake() {
    local out=$1 mib=$2
    local unit=$scratch/unit.dem file first=1 line
    : >"$unit"
    : >"$out"
    for file in "${q1_files[@]}"; do
        # The position of the first 0x0A byte among the first 64, counted from 1.
        line=$(head -c 64 "$recordings/$file" | od -An -tu1 -v | tr -s ' ' '\n' | grep -n '^10$' | head -1 | cut -d: -f1)
        if [[ -z $line ]]; then
            echo "$file has no CD-track line in its first 64 bytes" >&2
            exit 1
        fi
        ((first)) && head -c "$line" "$recordings/$file" >>"$out"
        first=0
        tail -c +$((line + 1)) "$recordings/$file" >>"$unit"
    done
    q1_copies=$(repeat_file "$unit" "$out" "$mib")
    rm -f "$unit"
}
