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
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
begin=$SECONDS
bash "$root/tools/build.sh"
build=${CINEVO_BUILD_DIR:-$root/build}
# Static checks of the project's own sources: a finding fails the run before any test starts.
CINEVO_BUILD_DIR="$build" bash "$root/tools/lint.sh"
built=$SECONDS

HEADLESS=0
# shellcheck source=tools/session.sh
. "$root/tools/session.sh"
start_display

sanitizers=${CINEVO_SANITIZERS-}
if [ -z "$sanitizers" ]; then
  (($#)) && sanitizers=0 || sanitizers="asan tsan fuzz"
fi

export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
status=0
(cd "$build" && dbus-run-session -- ctest --output-on-failure -j"$(nproc)" "$@") || status=1
tested=$SECONDS
summary="build $((built - begin)) s, tests $((tested - built)) s"

if ((!$#)) && [ "${CINEVO_WINE:-1}" != 0 ] && command -v wine >/dev/null &&
  command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  windows_begin=$SECONDS
  bash "$root/tools/test-windows.sh" || status=1
  summary+=", Windows under Wine $((SECONDS - windows_begin)) s"
fi

if [ "$sanitizers" != 0 ]; then
  sanitize_begin=$SECONDS
  # shellcheck disable=SC2086
  dbus-run-session -- bash "$root/tools/sanitize.sh" $sanitizers || status=1
  summary+=", sanitizer stages ($sanitizers) $((SECONDS - sanitize_begin)) s"
fi
echo "test.sh: $summary, total $((SECONDS - begin)) s: $( ((status)) && echo FAILED || echo passed)"
exit $status
