#!/usr/bin/env bash
# Cross-builds the Windows program and its tests (tools/build-windows.sh), then runs the tests
# labelled "wine" under one private Wine session: the platform contract against the Win32
# backend and the program end to end. Extra arguments go to ctest. Non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CINEVO_WINDOWS_BUILD_DIR:-$root/build-windows}
begin=$SECONDS
bash "$root/tools/build-windows.sh"
built=$SECONDS
status=0
ctest --test-dir "$build" -L wine --output-on-failure "$@" || status=1
echo "test-windows.sh: build $((built - begin)) s, Wine tests $((SECONDS - built)) s:" \
  "$( ((status)) && echo FAILED || echo passed)"
exit $status
