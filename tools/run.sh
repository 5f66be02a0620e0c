#!/usr/bin/env bash
# Builds and runs Cinevo.
#
# On a display it runs the program as a user would, against the configured service.
# With CINEVO_STANDIN=1 (as root) it runs there against the stand-in service instead, inside
# a private network and mount namespace, until Ctrl+C.
#
# With no display, as root, it runs against the stand-in service (tools/standin) in a private
# network and mount namespace under Xvfb with openbox: first start, sign in, quit, start again,
# still signed in; a screenshot path per step and the program's "[cookies]" lines; exit status
# 0 when the sign-in survived the restart. CINEVO_STANDIN=0, not being root, or a machine
# that allows no private namespace runs the program against the configured service for a few
# seconds instead, with one screenshot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "building (tools/build.sh)..."
build_log=$(mktemp /tmp/cinevo-build-XXXXXX.log)
if ! bash "$root/tools/build.sh" >"$build_log" 2>&1; then
  tail -n 30 "$build_log"
  echo "the build failed; its whole output: $build_log"
  exit 1
fi
rm -f "$build_log"
bin=${CINEVO_BUILD_DIR:-$root/build}/app/cinevo
standin=${CINEVO_STANDIN:-}
# The longest the stand-in run may take; its own waits are bounded well below this.
limit=${CINEVO_RUN_LIMIT:-600}

have_display() {
  [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1
}

if have_display; then
  if [ "$standin" = 1 ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "CINEVO_STANDIN=1 needs root (a private network namespace); see README" >&2
      exit 2
    fi
    echo "Cinevo on $DISPLAY against the stand-in service (private network; nothing leaves" \
         "this machine). Ctrl+C ends it."
    exec python3 "$root/tools/standin/walkthrough.py" --interactive "$bin"
  fi
  exec "$bin" "$@"
fi

if [ "$standin" != 0 ] && [ "$(id -u)" = 0 ]; then
  echo "No display: Cinevo runs under Xvfb against the stand-in of the hosted service" \
       "(tools/standin), in a private network and mount namespace; nothing leaves this machine."
  echo "Steps: first start, sign in, quit from the tray, start again, still signed in."
  unset DISPLAY
  status=0
  timeout --kill-after=10 "$limit" python3 "$root/tools/standin/walkthrough.py" "$bin" \
    || status=$?
  [ "$status" = 124 ] && echo "the run took longer than $limit s and was stopped"
  # 2: no private network could be made here; the short run below still shows the program.
  [ "$status" = 2 ] || exit "$status"
  echo "Running against the configured service instead."
elif [ "$standin" != 0 ]; then
  echo "Not root, so no private network for the stand-in service: running against the" \
       "configured service instead."
fi

HEADLESS=0
# shellcheck source=tools/session.sh
. "$root/tools/session.sh"
start_display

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
