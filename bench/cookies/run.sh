#!/usr/bin/env bash
# Runs the cookie poll benchmark with a display, a private session bus and XDG folders of
# its own. Arguments go to Google Benchmark (e.g. --benchmark_min_time=2s).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${CINEVO_BUILD_DIR:-$root/build}
HEADLESS=0
# shellcheck source=tools/session.sh
. "$root/tools/session.sh"
start_display
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; stop_display' EXIT
export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
dbus-run-session -- "$build/bench/cookies/cinevo_cookie_poll_bench" "$@"
