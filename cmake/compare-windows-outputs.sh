#!/usr/bin/env bash
# Runs the Linux build and the Windows build (under Wine) on the sample demos of examples/ and on
# the real recordings of ../shared/recordings, with no option, -t and -s2, and fails unless both
# print the same lines (apart from the line ends) and write the same files, byte for byte
# (compared by their sha256). Needs build/release/mapcarve and build/windows/mapcarve.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
linux="$root/build/release/mapcarve"
windows="$root/build/windows/mapcarve.exe"
for tool in "$linux" "$windows"; do
  [ -x "$tool" ] || { echo "missing $tool: build the release and the windows presets first"; exit 1; }
done
export WINEPREFIX="$root/build/windows/wine" WINEDEBUG=-all

recordings=("$root"/examples/*.dem "$root"/examples/*.dm2)
if [ -d "$root/../shared/recordings" ]; then
  while IFS= read -r -d '' file; do recordings+=("$file"); done < <(
    find "$root/../shared/recordings" -maxdepth 1 -type f \( -iname '*.dem' -o -iname '*.dm2' \) -print0 | sort -z)
else
  echo "no recordings folder (../shared/recordings): the sample demos only"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The input is given by the same relative path to both, so that the lines that name it agree.
listing() { (cd "$1" && find . -type f ! -name stdout -print0 | sort -z | xargs -0 -r sha256sum); }
failed=0
runs=0
for recording in "${recordings[@]}"; do
  for option in "" -t -s2; do
    rm -rf "$work/in" "$work/linux" "$work/windows"
    mkdir "$work/in" "$work/linux" "$work/windows"
    name=$(basename "$recording")
    cp "$recording" "$work/in/$name"
    options=()
    [ -n "$option" ] && options=("$option")
    linux_code=0; windows_code=0
    (cd "$work/linux" && "$linux" "${options[@]}" "../in/$name" >stdout 2>&1) || linux_code=$?
    (cd "$work/windows" && /usr/lib/wine/wine64 "$windows" "${options[@]}" "../in/$name" >stdout 2>&1) ||
      windows_code=$?
    runs=$((runs + 1))
    shown="$name ${option:-(no option)}"
    if [ "$linux_code" != "$windows_code" ]; then
      echo "DIFFERENT exit code, $shown: Linux $linux_code, Windows $windows_code"; failed=1
    fi
    if ! diff <(cat "$work/linux/stdout") <(tr -d '\r' <"$work/windows/stdout") >/dev/null; then
      echo "DIFFERENT lines, $shown:"; diff <(cat "$work/linux/stdout") <(tr -d '\r' <"$work/windows/stdout") | head -20
      failed=1
    fi
    if ! diff <(listing "$work/linux") <(listing "$work/windows") >/dev/null; then
      echo "DIFFERENT files, $shown:"; diff <(listing "$work/linux") <(listing "$work/windows") | head -20
      failed=1
    fi
    # Standard output of the Windows build ends its lines with "\r\n", and every one of them so.
    if [ -s "$work/windows/stdout" ] && [ "$(tr -cd '\n' <"$work/windows/stdout" | wc -c)" != \
      "$(grep -c $'\r$' "$work/windows/stdout")" ]; then
      echo "DIFFERENT line ends, $shown: not every line of the Windows build ends in CR LF"; failed=1
    fi
  done
done
echo "compared $runs runs of ${#recordings[@]} recordings"
exit $failed
