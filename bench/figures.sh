# shellcheck shell=bash
# What both benchmark scripts share, sourced by them: where the scratch directory goes and how a
# case's timed runs become figures and verdicts. A case's runs are lines "seconds KiB" in
# $scratch/<case>.times.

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
