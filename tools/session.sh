# Sourced by run.sh and test.sh: gives the commands after it a display. With no usable
# DISPLAY it starts Xvfb and openbox and stops them on exit.
start_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local n
  for n in $(seq 99 -1 80); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  SESSION_PIDS="$!"
  export DISPLAY=":$n"
  local i
  for i in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  openbox >/dev/null 2>&1 &
  SESSION_PIDS="$SESSION_PIDS $!"
  trap stop_display EXIT
  HEADLESS=1
}

stop_display() {
  # shellcheck disable=SC2086
  [ -n "${SESSION_PIDS:-}" ] && kill $SESSION_PIDS 2>/dev/null
  return 0
}
