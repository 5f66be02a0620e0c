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
# A private session bus for the tray and notifications; the program gets the signal itself.
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
bus_pid=$(sed -n 2p <<<"$bus")
"$bin" "$@" &
pid=$!
sleep "${CINEVO_SHOT_AFTER:-8}"
shot=$(mktemp /tmp/cinevo-screenshot-XXXXXX.png)
import -window root "$shot"
echo "screenshot: $shot"
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
kill "$bus_pid" 2>/dev/null || true
echo "cinevo exited with status $status"
exit "$status"
