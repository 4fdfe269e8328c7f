#!/usr/bin/env bash
# The page's speed beside the tool's: the real recordings joined into large ones as bench/run.sh
# joins them (a Quake II and a Quake recording of about REAL_MB MiB), listed and split in the page
# in headless Chromium, timed by the page from its asking the worker to the rows shown and to the
# level files offered (and to levels.zip offered too), and by the tool on the same machine:
# `mapcarve -l --json` and `mapcarve -p`, timed by time_run. The tool and the page take turns,
# round by round. The page is to take at most three times the tool's time.
#   bash bench/web.sh
# Settings: RUNS (timed runs per case, default 5), REAL_MB (default 128), RECORDINGS (the folder of
# real recordings, default ../shared/recordings beside the project root), SCRATCH (parent of the
# scratch directory), OTHER_SITE (the site folder of another build of the page, timed in the same
# rounds, to compare with). Needs the real recordings, Debian's emscripten and chromium, and the
# page's npm packages (npm ci --prefix web).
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
sites=("$root/build/web/site")
if [[ -n ${OTHER_SITE:-} ]]; then
    [[ -f $OTHER_SITE/index.html ]] || { echo "No page in $OTHER_SITE" >&2; exit 1; }
    sites+=("$(cd "$OTHER_SITE" && pwd)")
fi

scratch=$(mktemp -d "$(scratch_parent $((real_mb * 1024 * 8)))/mapcarve-web-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
work=$scratch/work
echo "Joining the real recordings of $recordings into $scratch..."
join_quake2 "$scratch/real.dm2" "$real_mb"
join_quake "$scratch/real.dem" "$real_mb"

# One run of the tool in an empty working directory; from the second round on, its seconds and
# peak KiB go to the case's times. The files it wrote are counted in tool_files.
time_tool() {
    local name=$1 expect=$2
    shift 2
    rm -rf "$work" && mkdir "$work"
    local seconds kib code
    read -r seconds kib code <<<"$(cd "$work" && "$time_run" "$@")"
    if ((code != expect)); then
        echo "$name ended with exit code $code" >&2
        exit 1
    fi
    ((run == 0)) || echo "$seconds $kib" >>"$scratch/$name.times"
    tool_files=$(find "$work" -type f | wc -l)
}

# The page's round of every site in turn: a line per site, "SITE LIST SPLIT ZIP FILES".
page_round() {
    echo round >&3
    local i list split zip files
    for ((i = 0; i < ${#sites[@]}; ++i)); do
        if ! read -r _ list split zip files <&4; then
            echo "The page's timer stopped (see above)" >&2
            exit 1
        fi
        if ((files != tool_files)); then
            echo "The page ${sites[i]} offered $files level files, the tool wrote $tool_files" >&2
            exit 1
        fi
        ((run == 0)) && continue
        echo "$list 0" >>"$scratch/page${i}_list_$game.times"
        echo "$split 0" >>"$scratch/page${i}_split_$game.times"
        echo "$zip 0" >>"$scratch/page${i}_zip_$game.times"
    done
}

# The joined real Quake recording ends in a block no block can be (the last copy of
# vgio_test.dem): the tool's exit code for it is 5. The tool and the page take turns, round by
# round, one warm-up round and then RUNS.
for game in quake2 quake; do
    input=$scratch/real.dm2 expect=0
    [[ $game == quake ]] && input=$scratch/real.dem expect=5
    echo "Timing the tool and the page on $(basename "$input") ($(stat -c %s "$input") bytes)..."
    rm -f "$scratch/rounds" "$scratch/answers"
    mkfifo "$scratch/rounds" "$scratch/answers"
    node "$root/bench/web_timer.mjs" "$input" "${sites[@]}" <"$scratch/rounds" >"$scratch/answers" &
    timer=$!
    exec 3>"$scratch/rounds" 4<"$scratch/answers"
    if ! read -r ready <&4 || [[ $ready != ready ]]; then
        echo "The page's timer did not start" >&2
        exit 1
    fi
    for ((run = 0; run <= runs; ++run)); do
        time_tool "tool_list_$game" "$expect" "$mapcarve" -l --json "$input"
        time_tool "tool_split_$game" "$expect" "$mapcarve" -p "$input"
        page_round
    done
    exec 3>&- 4<&-
    wait "$timer"
done

# A median in seconds, to the millisecond.
seconds() { printf '%.3f' "$(median "$1")"; }

echo
header="| case | tool s | page s | page / tool | page s, zip too |"
rule="|---|---|---|---|---|"
if ((${#sites[@]} > 1)); then
    header+=" other page s | other / tool |"
    rule+="---|---|"
fi
echo "$header"
echo "$rule"
for game in quake2 quake; do
    for work_done in list split; do
        row="| real $game: $work_done | $(seconds "tool_${work_done}_$game") | $(seconds "page0_${work_done}_$game") |"
        row+=" $(ratio "page0_${work_done}_$game" "tool_${work_done}_$game") |"
        if [[ $work_done == split ]]; then row+=" $(seconds "page0_zip_$game") |"; else row+=" - |"; fi
        if ((${#sites[@]} > 1)); then
            row+=" $(seconds "page1_${work_done}_$game") | $(ratio "page1_${work_done}_$game" "tool_${work_done}_$game") |"
        fi
        echo "$row"
    done
done
echo
for game in quake2 quake; do
    for work_done in list split; do
        verdict "real $game $work_done in the page within 3x the tool" \
            "$(ratio "page0_${work_done}_$game" "tool_${work_done}_$game") <= 3"
    done
done
