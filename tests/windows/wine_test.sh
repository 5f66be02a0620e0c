#!/usr/bin/env bash
# The Windows tests under Wine, run by ctest from the cross-build (tests/windows/CMakeLists.txt)
# inside the run's Wine session (tools/wine-session.sh run DIR ...), which gives the prefix,
# HOME and the display:
#   resources CHECKER EXE VERSION    the program's resources, by icoutils and by Windows' calls
#   install KIND CHECKER INSTALLER VERSION
#                                    an installer run as the hand-off does, relaunching the program
#   handoff KIND DRIVER CHECKER OLD NEW VERSION
#                                    the update component hands the NEW installer over to
#                                    replace the installation made by OLD
# KIND is nsis or msi. The environment gives CINEVO_BUILD (the cross-build folder),
# CINEVO_PRODUCT and CINEVO_IDENTIFIER. Every wait is bounded and ends on what it waits for.
set -euo pipefail
[ -n "${WINEPREFIX:-}" ] || { echo "wine_test.sh: run it in a Wine session" >&2; exit 2; }

product=${CINEVO_PRODUCT:-Cinevo}
identifier=${CINEVO_IDENTIFIER:-org.cinevo.cinevo}
exe_name=$(echo "$product" | tr '[:upper:]' '[:lower:]').exe
local_dir=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local
installed_win="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\$product\\$exe_name"
marker=$local_dir/standin-launches.txt

fail() { echo "FAIL: $*" >&2; exit 1; }

# The Windows form of a path in this machine's file system.
win_path() { winepath -w "$1" 2>/dev/null; }

# Processes of this prefix whose command line (arguments joined by spaces) contains $1.
our_pids() {
  local pid
  for pid in $(pgrep -f "$exe_name" || true); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$1" && echo "$pid"
  done
  return 0
}

# Waits (at most $2 tenths of a second) until command $1 succeeds.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

roaming_data=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/$identifier
[ -e "$roaming_data" ] && had_data=1 || had_data=0

# No installation, no program of it running, no launch notes; the program's data folder only
# when this test's relaunch made it, so that the session's other tests find what they left.
reset_install() {
  local pid msi
  for pid in $(our_pids "Programs\\$product\\$exe_name"); do kill "$pid" 2>/dev/null || true; done
  for msi in "$CINEVO_BUILD"/installers/*.msi "$CINEVO_BUILD"/tests/windows/standin-*/*.msi; do
    [ -f "$msi" ] && { wine msiexec /x "$(win_path "$msi")" /qn >/dev/null 2>&1 || true; }
  done
  rm -rf "$local_dir/Programs/$product" "$marker"
  wine reg delete "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$identifier" /f \
    >/dev/null 2>&1 || true
  wine reg delete "HKCU\\Software\\$identifier" /f >/dev/null 2>&1 || true
  [ "$had_data" = 1 ] || rm -rf "$roaming_data"
}

installed_version_is() {  # CHECKER VERSION4
  local out
  out=$(wine "$1" "$installed_win" "$2" "$product" 6 2>&1) || { echo "$out"; return 1; }
}

nsis_display_version() {
  wine reg query "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$identifier" \
    /v DisplayVersion 2>/dev/null | tr -d '\r' | awk '/DisplayVersion/ {print $3}'
}

case ${1:-} in
  resources)
    checker=$2 exe=$3 version=$4
    listing=$(wrestool -l "$exe")
    echo "$listing"
    grep -q -- '--type=14 --name=32512 ' <<<"$listing" || fail "no icon group 32512"
    [ "$(grep -c -- '--type=3 ' <<<"$listing")" = 6 ] || fail "the icon group should have 6 images"
    grep -q -- '--type=16 --name=1 ' <<<"$listing" || fail "no version resource"
    grep -q -- '--type=24 --name=1 ' <<<"$listing" || fail "no application manifest"
    wine "$checker" "$(win_path "$exe")" "$version" "$product" 6
    ;;
  install)
    kind=$2 checker=$3 installer=$4 version=$5
    reset_install
    # Also on failure: a relaunched program left running would hold the test's output open.
    trap reset_install EXIT
    # As the update component starts them for a copy running with --start-minimised: NSIS in
    # quiet mode, msiexec in passive mode.
    run_installer() {
      case $kind in
        nsis) wine "$installer" /S /R /UPDATE /ARGS --start-minimised ;;
        msi) wine msiexec /i "$(win_path "$installer")" /passive /promptrestart AUTOLAUNCHAPP=True \
               LAUNCHAPPARGS=--start-minimised ;;
        *) fail "unknown kind $kind" ;;
      esac
    }
    relaunched() {
      wait_for '[ -n "$(our_pids "Programs\\$product\\$exe_name --start-minimised")" ]' 300
    }
    run_installer
    # The installed program, started again with the argument. Without the web view's runtime it
    # says so in a message box and waits there; once, on a loaded two-core machine, it ended
    # before it could be seen running (the cause is not known): the install is then made once
    # more, in the same session.
    if ! relaunched; then
      echo "the relaunched program was not seen running; installing once more"
      reset_install
      run_installer
      relaunched || fail "the installed program was not started with --start-minimised"
    fi
    echo "relaunched: $(tr '\0' ' ' <"/proc/$(our_pids "$exe_name --start-minimised" | head -1)/cmdline")"
    installed_version_is "$checker" "$version" || fail "installed program is not $version"
    [ "$kind" = msi ] || [ "$(nsis_display_version)" = "${version%.0}" ] ||
      fail "the uninstall entry does not name version ${version%.0}"
    # The web view's loader, its licence and notices travel with the program, the SDK's own files.
    for f in WebView2Loader.dll WebView2-LICENSE.txt WebView2-NOTICE.txt; do
      cmp -s "$local_dir/Programs/$product/$f" "$CINEVO_BUILD/webview2/$f" ||
        fail "$f is not beside the installed program"
    done
    echo "installed $version with $kind and relaunched with --start-minimised"
    ;;
  handoff)
    kind=$2 driver=$3 checker=$4 old=$5 new=$6 version=$7
    reset_install
    trap reset_install EXIT
    case $kind in
      nsis) wine "$old" /S ;;
      msi) wine msiexec /i "$(win_path "$old")" /qn ;;
      *) fail "unknown kind $kind" ;;
    esac
    wait_for '[ -f "$local_dir/Programs/$product/$exe_name" ]' 100 || fail "older build not installed"
    installed_version_is "$checker" 2.0.5.0 || fail "the older build is not installed"
    # The driver is the running program: these arguments are its own, passed on by the hand-off.
    # A slash makes the NSIS command line quote an argument, a space too. Wine's msiexec reads a
    # doubled quote inside a property value as the value's end (Windows reads it as a quote), so
    # the MSI run passes no argument that needs quoting in LAUNCHAPPARGS.
    if [ "$kind" = nsis ]; then
      program_args=(--start-minimised "C:/My Files/x")
    else
      program_args=(--start-minimised "C:/x")
    fi
    expected="args:"
    for a in "${program_args[@]}"; do expected+=" [$a]"; done
    status=0
    wine "$driver" "$(win_path "$new")" "$version" passive -- "${program_args[@]}" || status=$?
    [ "$status" = 0 ] || fail "the hand-off ended with status $status"
    wait_for '[ -s "$marker" ]' 600 || fail "the newer build was not started after installing"
    cat "$marker"
    grep -qxF "$expected" "$marker" || fail "the newer build did not get the program's arguments"
    installed_version_is "$checker" "$version.0" || fail "the newer build $version is not installed"
    [ "$kind" = msi ] || [ "$(nsis_display_version)" = "$version" ] ||
      fail "the uninstall entry does not name version $version"
    [ "$(find "$local_dir/Programs/$product" -maxdepth 1 -name "$exe_name" | wc -l)" = 1 ]
    echo "the hand-off installed $version over 2.0.5 with $kind"
    ;;
  *)
    echo "usage: wine_test.sh resources|install|handoff ..." >&2
    exit 2
    ;;
esac
