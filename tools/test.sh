#!/usr/bin/env bash
# Builds and runs every test: unit, integration (fake backend), page (Chromium) and e2e
# (the real program under Xvfb with its own D-Bus sessions). Non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh"
build=${CINEVO_BUILD_DIR:-$root/build}
# Static checks of the project's own sources: a finding fails the run before any test starts.
CINEVO_BUILD_DIR="$build" bash "$root/tools/lint.sh"

HEADLESS=0
# shellcheck source=tools/session.sh
. "$root/tools/session.sh"
start_display

export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
cd "$build"
dbus-run-session -- ctest --output-on-failure -j"$(nproc)" "$@"
