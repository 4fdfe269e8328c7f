#!/usr/bin/env bash
# Installs from Debian's archive what the release and sanitize builds and their tests need and
# this machine lacks: the compiler, CMake, Ninja, zlib, nlohmann/json and GoogleTest. Does nothing
# when all of it is there, so it needs root (or sudo) only on a machine that lacks something.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v ninja >/dev/null || need+=(ninja-build)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || need+=(libgtest-dev)
[ ${#need[@]} -eq 0 ] && exit 0
echo "Installing ${need[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
