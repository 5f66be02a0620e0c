#!/usr/bin/env bash
# A private Wine session for tests: its own HOME and prefix, Xvfb with openbox, the crash
# debugger off and the Wine server kept warm, so that each test process starts in well under a
# second.
#   wine-session.sh start DIR   makes DIR/home and DIR/prefix, starts the display and the server
#   wine-session.sh run DIR CMD...   runs CMD in that session (e.g. wine prog.exe)
#   wine-session.sh stop DIR    stops the server and the display, removes the prefix
set -euo pipefail
action=${1:?start, run or stop}
dir=${2:?state folder}
env_file=$dir/session.env

session_env() {
  export HOME=$dir/home WINEPREFIX=$dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64 NO_AT_BRIDGE=1
}

case $action in
start)
  [ -f "$env_file" ] && "$0" stop "$dir" || true
  mkdir -p "$dir/home"
  dir=$(cd "$dir" && pwd)
  env_file=$dir/session.env
  session_env
  for n in $(seq 140 -1 100); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  # Detached from the caller's output, which a test runner waits on.
  setsid Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 </dev/null &
  xvfb=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  setsid openbox >"$dir/openbox.log" 2>&1 </dev/null &
  openbox=$!
  begin=$SECONDS
  wineboot --init >"$dir/wineboot.log" 2>&1 </dev/null
  # A crashing test ends with its status instead of waiting in Wine's debugger dialog.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /t REG_SZ /d '' /f >/dev/null 2>&1 </dev/null
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto \
    /t REG_SZ /d '0' /f >/dev/null 2>&1 </dev/null
  setsid wineserver -p >/dev/null 2>&1 </dev/null || true
  {
    echo "export DISPLAY=$DISPLAY"
    echo "SESSION_PIDS='$xvfb $openbox'"
  } >"$env_file"
  echo "wine session on $DISPLAY, prefix ready in $((SECONDS - begin)) s"
  ;;
run)
  shift 2
  [ -f "$env_file" ] || { echo "no Wine session in $dir (start it first)" >&2; exit 1; }
  dir=$(cd "$dir" && pwd)
  session_env
  # shellcheck disable=SC1090
  . "$dir/session.env"
  exec "$@"
  ;;
stop)
  [ -f "$env_file" ] || exit 0
  dir=$(cd "$dir" && pwd)
  session_env
  # shellcheck disable=SC1090
  . "$dir/session.env"
  wineserver -k >/dev/null 2>&1 || true
  # shellcheck disable=SC2086
  kill $SESSION_PIDS 2>/dev/null || true
  rm -rf "$dir/prefix" "$dir/home" "$env_file"
  ;;
*)
  echo "unknown action $action" >&2
  exit 2
  ;;
esac
