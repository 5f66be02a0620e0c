#!/usr/bin/env bash
# Cross-builds the Windows program and its Wine-run tests with mingw-w64 into build-windows/
# (or $CINEVO_WINDOWS_BUILD_DIR). Extra arguments name the targets to build (default: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CINEVO_WINDOWS_BUILD_DIR:-$root/build-windows}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
jobs=${CINEVO_JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCINEVO_GTK=OFF -DCINEVO_BENCH=OFF \
    -DCINEVO_WERROR=$werror >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
if (($#)); then
  cmake --build "$build" -j"$jobs" --target "$@"
else
  cmake --build "$build" -j"$jobs"
fi
