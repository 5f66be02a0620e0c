#!/usr/bin/env bash
# Builds and runs Cinevo. On a display it runs as usual. Without one it runs under Xvfb
# with a window manager for a few seconds, saves a screenshot, prints its path and ends
# the program with SIGTERM, which it treats as any other exit request.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh" >/dev/null
bin=${CINEVO_BUILD_DIR:-$root/build}/app/cinevo

HEADLESS=0
# shellcheck source=tools/session.sh
. "$root/tools/session.sh"
start_display

if [ "$HEADLESS" = 0 ]; then
  exec "$bin" "$@"
fi

export NO_AT_BRIDGE=1
dbus-run-session -- "$bin" "$@" &
pid=$!
sleep "${CINEVO_SHOT_AFTER:-8}"
shot=$(mktemp /tmp/cinevo-screenshot-XXXXXX.png)
import -window root "$shot"
echo "screenshot: $shot"
# dbus-run-session passes the signal on to the program.
kill -TERM "$pid" 2>/dev/null || true
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
status=0
wait "$pid" || status=$?
echo "cinevo exited with status $status"
exit "$status"
