#!/usr/bin/env bash
# Builds the Windows installers of a cross-built program: the NSIS installer (makensis) and the
# MSI package (wixl), from packaging/windows/. Called by the CMake targets of
# packaging/windows/package.cmake; usable by hand as well.
# Usage: package-windows.sh --exe FILE --version A.B.C --product NAME --identifier ID
#          --upgrade-code GUID --out-dir DIR --wait-helper FILE --loader DLL --license FILE
#          --notice FILE [--kind nsis|msi|both]
# (--loader, --license, --notice: WebView2Loader.dll and the WebView2 package's licence and
# notices, installed beside the program, which loads the DLL at run time.)
# (--wait-helper: the DLL of the custom action the MSI package runs to wait for the program that handed over.)
# Writes DIR/{product lower-case}-{version}-setup.exe and DIR/{product lower-case}-{version}.msi.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=both
while (($#)); do
  case $1 in
    --exe) exe=$2 ;;
    --version) version=$2 ;;
    --product) product=$2 ;;
    --identifier) identifier=$2 ;;
    --upgrade-code) upgrade=$2 ;;
    --out-dir) out=$2 ;;
    --wait-helper) wait_helper=$2 ;;
    --loader) loader=$2 ;;
    --license) license=$2 ;;
    --notice) notice=$2 ;;
    --kind) kind=$2 ;;
    *) echo "package-windows.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for v in exe version product identifier upgrade out loader license notice; do
  [ -n "${!v:-}" ] || { echo "package-windows.sh: --${v/upgrade/upgrade-code} is missing" >&2; exit 2; }
done
if [ "$kind" != nsis ] && [ -z "${wait_helper:-}" ]; then
  echo "package-windows.sh: --wait-helper is missing" >&2; exit 2
fi
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package-windows.sh: version must be a.b.c" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
stem=$(echo "$product" | tr '[:upper:]' '[:lower:]')-$version
icon=$root/app/icons/icon.ico
# The installers ship the program without its debugging information (a tenth of the size);
# wixl takes file names relative to the folder it runs in, so both read from one stage.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
x86_64-w64-mingw32-strip --strip-debug -o "$stage/program.exe" "$exe"
cp "$icon" "$stage/icon.ico"
[ -z "${wait_helper:-}" ] || x86_64-w64-mingw32-strip -o "$stage/wait.dll" "$wait_helper"
# Microsoft's signed DLL is shipped as it comes.
cp "$loader" "$stage/WebView2Loader.dll"
cp "$license" "$stage/WebView2-LICENSE.txt"
cp "$notice" "$stage/WebView2-NOTICE.txt"

if [ "$kind" = nsis ] || [ "$kind" = both ]; then
  makensis -V2 -NOCD -WX \
    "-DPRODUCT=$product" "-DVERSION=$version" "-DVERSION4=$version.0" \
    "-DIDENTIFIER=$identifier" "-DEXE_NAME=$(echo "$product" | tr '[:upper:]' '[:lower:]').exe" \
    "-DEXE=$stage/program.exe" "-DLOADER=$stage/WebView2Loader.dll" \
    "-DLICENSE=$stage/WebView2-LICENSE.txt" "-DNOTICE=$stage/WebView2-NOTICE.txt" "-DICON=$icon" "-DOUTFILE=$out/$stem-setup.exe" \
    "$root/packaging/windows/installer.nsi"
fi
if [ "$kind" = msi ] || [ "$kind" = both ]; then
  (cd "$stage" && wixl -a x64 -o "$out/$stem.msi" \
    -D "Product=$product" -D "Version=$version" -D "Identifier=$identifier" \
    -D "UpgradeCode=$upgrade" \
    -D "ExeName=$(echo "$product" | tr '[:upper:]' '[:lower:]').exe" \
    -D Exe=program.exe -D Loader=WebView2Loader.dll -D License=WebView2-LICENSE.txt \
    -D Notice=WebView2-NOTICE.txt \
    -D Icon=icon.ico -D WaitHelper=wait.dll \
    "$root/packaging/windows/cinevo.wxs")
fi
