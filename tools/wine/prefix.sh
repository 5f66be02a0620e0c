# Sourced by the Windows tests and the test command: one Wine prefix shared by every Windows
# test of a run, made once (under a lock, so tests started together wait for it) and kept warm
# by a persistent wineserver. CINEVO_WINE_DIR picks its folder (default build-windows/wine).
# Wine's own folders (Desktop, Downloads) link into $HOME, so HOME is the prefix's own too.
wine_env() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  export CINEVO_WINE_DIR=${CINEVO_WINE_DIR:-${CINEVO_WINDOWS_BUILD_DIR:-$here/build-windows}/wine}
  export WINEPREFIX=$CINEVO_WINE_DIR/prefix HOME=$CINEVO_WINE_DIR/home WINEDEBUG=-all
  # No .NET or Gecko installers: nothing here needs them, and they would be downloaded.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$HOME"
}

wine_prefix_up() {
  wine_env
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.cinevo-ready" ]; then
      wineboot --init >/dev/null 2>&1
      # A crash ends the program instead of waiting in Wine's debugger dialog.
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
        /t REG_SZ /d '' /f >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.cinevo-ready"
    fi
  ) 9>"$CINEVO_WINE_DIR.lock"
  # Warm between the tests of a run (a program then starts in well under a second); it ends by
  # itself a minute after the last one, or at wine_prefix_down.
  # Started apart from the caller's output: a server (and Wine's own services, which the first
  # program starts) holding a test's output open would keep the test runner waiting for them.
  wineserver -p60 </dev/null >/dev/null 2>&1 || true  # fails when one already runs
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_prefix_down() {
  wine_env
  wineserver -k 2>/dev/null || true
}

# The Windows form of a path in this machine's file system.
win_path() { winepath -w "$1" 2>/dev/null; }
