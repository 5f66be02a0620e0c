#!/usr/bin/env bash
# Cross-builds the Windows program and its Wine-run tests with mingw-w64 into build-windows/
# (or $CINEVO_WINDOWS_BUILD_DIR). Extra arguments name the targets to build (default: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CINEVO_WINDOWS_BUILD_DIR:-$root/build-windows}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
# CI keeps line tables only: a stack or a sanitizer report still names file and line, the build
# takes about a quarter less, and the packages are stripped either way.
debug=()
[ -n "${CI:-}" ] && debug=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
jobs=${CINEVO_JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCINEVO_GTK=OFF -DCINEVO_BENCH=OFF \
    -DCINEVO_WERROR=$werror >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
if (($#)); then
  cmake --build "$build" -j"$jobs" --target "$@"
else
  cmake --build "$build" -j"$jobs"
fi
