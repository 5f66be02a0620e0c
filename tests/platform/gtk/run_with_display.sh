#!/usr/bin/env bash
# Runs a test program of the GTK backend with a display, a window manager and a private
# D-Bus session, and with its own XDG folders, so that nothing of the user's is touched.
# With DISPLAY set (CI starts Xvfb and openbox) that display is used; otherwise a private
# Xvfb and openbox are started here and stopped afterwards.
set -euo pipefail

# Listing the tests needs none of this.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

tmp=$(mktemp -d /tmp/cinevo-gtk-e2e-XXXXXX)
xvfb_pid=""
wm_pid=""
cleanup() {
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mkdir -p "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/run" "$tmp/home" "$tmp/tmp"
chmod 700 "$tmp/run"
# The tests' own scratch folders go here too, so that whatever the engine still writes after a
# test is gone with the rest.
export TMPDIR="$tmp/tmp"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp/home"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11

if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display number itself and writes it to the pipe.
  exec 3> "$tmp/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 1 100); do
    if [ -s "$tmp/display" ]; then break; fi
    sleep 0.1
  done
  if [ ! -s "$tmp/display" ]; then
    echo "run_with_display: Xvfb did not start" >&2
    cat "$tmp/xvfb.log" >&2 || true
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$tmp/display")"
  if command -v openbox >/dev/null 2>&1; then
    openbox >"$tmp/openbox.log" 2>&1 &
    wm_pid=$!
  fi
fi

dbus-run-session -- "$@"
