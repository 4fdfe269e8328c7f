#!/usr/bin/env bash
# The page's speed beside the tool's: the real recordings joined into large ones as bench/run.sh
# joins them (a Quake II and a Quake recording of about REAL_MB MiB), listed and split in the page
# in headless Chromium, timed by the page from its asking the worker to the answer shown (the
# split up to levels.zip), and by the tool on the same machine: `mapcarve -l --json` and
# `mapcarve -p`, timed by time_run. The page is to take at most three times the tool's time.
#   bash bench/web.sh
# Settings: RUNS (timed runs per case, default 5), REAL_MB (default 128), RECORDINGS (the folder of
# real recordings, default ../shared/recordings beside the project root), SCRATCH (parent of the
# scratch directory). Needs the real recordings, Debian's emscripten and chromium, and the page's
# npm packages (npm ci --prefix web).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/figures.sh
source "$root/bench/figures.sh"
runs=${RUNS:-5}
real_mb=${REAL_MB:-128}
recordings=${RECORDINGS:-$root/../shared/recordings}
for file in "${q2_files[@]}" "${q1_files[@]}"; do
    if [[ ! -f $recordings/$file ]]; then
        echo "No $file in $recordings: the page's benchmark needs the real recordings."
        exit 0
    fi
done

echo "Building the release and the web presets..."
(cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target mapcarve time_run >/dev/null &&
    cmake --preset web >/dev/null && cmake --build --preset web >/dev/null)
mapcarve=$root/build/release/mapcarve
time_run=$root/build/release/bench/time_run
site=$root/build/web/site

scratch=$(mktemp -d "$(scratch_parent $((real_mb * 1024 * 8)))/mapcarve-web-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
work=$scratch/work
echo "Joining the real recordings of $recordings into $scratch..."
join_quake2 "$scratch/real.dm2" "$real_mb"
join_quake "$scratch/real.dem" "$real_mb"

# The tool's runs, one warm-up and then RUNS, each in an empty working directory.
time_tool() {
    local name=$1 expect=$2
    shift 2
    for ((run = 0; run <= runs; ++run)); do
        rm -rf "$work" && mkdir "$work"
        local seconds kib code
        read -r seconds kib code <<<"$(cd "$work" && "$time_run" "$@")"
        if ((code != expect)); then
            echo "$name ended with exit code $code" >&2
            exit 1
        fi
        ((run == 0)) || echo "$seconds $kib" >>"$scratch/$name.times"
    done
    tool_files=$(find "$work" -type f | wc -l)
}

# The joined real Quake recording ends in a block no block can be (the last copy of
# vgio_test.dem): the tool's exit code for it is 5.
for game in quake2 quake; do
    input=$scratch/real.dm2 expect=0
    [[ $game == quake ]] && input=$scratch/real.dem expect=5
    echo "Timing the tool and the page on $(basename "$input") ($(stat -c %s "$input") bytes)..."
    time_tool "tool_list_$game" "$expect" "$mapcarve" -l --json "$input"
    time_tool "tool_split_$game" "$expect" "$mapcarve" -p "$input"
    files_tool=$tool_files
    node "$root/bench/web_timer.mjs" "$site" "$input" "$runs" >"$scratch/page_$game.lines"
    awk '$1 == "list" {print $2, 0}' "$scratch/page_$game.lines" >"$scratch/page_list_$game.times"
    awk '$1 == "split" {print $2, 0}' "$scratch/page_$game.lines" >"$scratch/page_split_$game.times"
    files_page=$(awk '$1 == "split" {print $3; exit}' "$scratch/page_$game.lines")
    if [[ $files_page != "$files_tool" ]]; then
        echo "The page offered $files_page level files of $(basename "$input"), the tool wrote $files_tool" >&2
        exit 1
    fi
done

echo
echo "| case | tool s | page s | page / tool |"
echo "|---|---|---|---|"
for game in quake2 quake; do
    for work_done in list split; do
        echo "| real $game: $work_done | $(median "tool_${work_done}_$game") | $(median "page_${work_done}_$game") |" \
            "$(ratio "page_${work_done}_$game" "tool_${work_done}_$game") |"
    done
done
echo
for game in quake2 quake; do
    for work_done in list split; do
        verdict "real $game $work_done in the page within 3x the tool" \
            "$(ratio "page_${work_done}_$game" "tool_${work_done}_$game") <= 3"
    done
done
