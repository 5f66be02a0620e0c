#!/usr/bin/env bash
# Installs what the build needs, configures and builds everything into build/ (or
# $CINEVO_BUILD_DIR). Warnings are errors when CI is set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
build=${CINEVO_BUILD_DIR:-$root/build}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
# CI keeps line tables only: a stack or a sanitizer report still names file and line, the build
# takes about a quarter less, and the packages are stripped either way.
debug=()
[ -n "${CI:-}" ] && debug=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug[@]}" -DCINEVO_WERROR=$werror \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"
