#!/usr/bin/env bash
# Builds and runs every test: unit, integration (fake backend), page (Chromium) and e2e
# (the real program under Xvfb with its own D-Bus sessions); then the unit and integration
# suites again under ASan + UBSan and under TSan, and every fuzz target for a short budget
# (tools/sanitize.sh). Non-zero on any failure.
#
# Where Wine and the mingw-w64 cross compiler are installed (tools/install-deps.sh installs them),
# the Windows build is cross-built and its tests labelled "wine" run under one Wine session
# (tools/test-windows.sh); CINEVO_WINE=0 leaves that stage out.
#
# Extra arguments go to ctest and leave the sanitizer and Windows stages out. CINEVO_SANITIZERS
# picks them: 0 for none, or a list such as "asan fuzz" (default: all three with no arguments,
# none with).
#
# Once the main build is done, the stages that mostly compile (lint, the Windows cross build, the
# sanitizer builds) run beside the test runs, taking the cores the tests' waits on the engine and
# the display leave idle: they compile at a lower CPU priority, so the tests come first. Their
# output is kept and shown whole once the tests are done; each stage's own time is printed last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
begin=$SECONDS
bash "$root/tools/build.sh"
build=${CINEVO_BUILD_DIR:-$root/build}
built=$SECONDS

sanitizers=${CINEVO_SANITIZERS-}
if [ -z "$sanitizers" ]; then
  (($#)) && sanitizers=0 || sanitizers="asan tsan fuzz"
fi
windows=0
if ((!$#)) && [ "${CINEVO_WINE:-1}" != 0 ] && command -v wine >/dev/null &&
  command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  windows=1
fi

logs=$(mktemp -d)
HEADLESS=0
# shellcheck source=tools/session.sh
. "$root/tools/session.sh"
start_display
trap 'stop_display; rm -rf "$logs"' EXIT

# run_beside NAME COMMAND...: runs COMMAND in the background, its output into NAME's log.
declare -A pid seconds
run_beside() {
  local name=$1
  shift
  (
    start=$SECONDS
    status=0
    "$@" || status=1
    echo "$((SECONDS - start))" >"$logs/$name.seconds"
    exit $status
  ) >"$logs/$name.log" 2>&1 &
  pid[$name]=$!
}
# show NAME: waits for NAME and prints its output; false when it failed.
show() {
  local status=0
  wait "${pid[$1]}" || status=1
  cat "$logs/$1.log"
  seconds[$1]=$(cat "$logs/$1.seconds" 2>/dev/null || echo "?")
  return $status
}

# The Windows build comes first among the builds beside the tests, as its tests run right after
# the Linux ones; lint, then the sanitizer builds take what is left.
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
if ((windows)); then
  run_beside windows_build nice -n 10 bash "$root/tools/build-windows.sh"
fi
# Static checks of the project's own sources: a finding fails the run.
run_beside lint env CINEVO_BUILD_DIR="$build" nice -n 15 bash "$root/tools/lint.sh"
if [ "$sanitizers" != 0 ]; then
  # shellcheck disable=SC2086
  run_beside sanitize env CINEVO_BUILD_DIR="$build" CINEVO_COMPILE_NICE=19 \
    dbus-run-session -- bash "$root/tools/sanitize.sh" $sanitizers
fi

status=0
(cd "$build" && dbus-run-session -- ctest --output-on-failure -j"$(nproc)" "$@") || status=1
tested=$SECONDS
summary="build $((built - begin)) s, tests $((tested - built)) s"

show lint || status=1
summary+=", lint ${seconds[lint]} s beside the tests"
if ((windows)); then
  windows_begin=$SECONDS
  show windows_build || status=1
  # Builds nothing more when the build beside the tests went through.
  bash "$root/tools/test-windows.sh" || status=1
  summary+=", Windows build ${seconds[windows_build]} s beside the tests"
  summary+=", Windows under Wine $((SECONDS - windows_begin)) s after them"
fi

if [ "$sanitizers" != 0 ]; then
  show sanitize || status=1
  summary+=", sanitizer stages ($sanitizers) ${seconds[sanitize]} s beside the rest"
fi
echo "test.sh: $summary, total $((SECONDS - begin)) s: $( ((status)) && echo FAILED || echo passed)"
exit $status
