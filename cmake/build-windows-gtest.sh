#!/usr/bin/env bash
# Builds GoogleTest for Windows from Debian's googletest sources (/usr/src/googletest, package
# googletest) with the MinGW-w64 toolchain and installs it into build/windows-gtest, where the
# windows preset finds it. Does nothing when it is installed there already.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$PWD/build/windows-gtest"
[ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] && exit 0
cmake -S /usr/src/googletest -B "$prefix/build" -G Ninja --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$prefix/build"
cmake --install "$prefix/build"
