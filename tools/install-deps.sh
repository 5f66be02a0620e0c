#!/usr/bin/env bash
# Installs every Debian and npm package that the build, the program and the tests need.
# Idempotent: a second run installs nothing new.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-tidy
  # libraries
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libzip-dev libexpected-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl minisign zip
  xvfb xauth xdotool x11-utils imagemagick openbox xcompmgr python3-gi gir1.2-glib-2.0 dbus-daemon
  iproute2 util-linux procps surf chromium epiphany-browser ca-certificates curl sway grim trayer
  # Linux packaging and its validators
  dpkg-dev fakeroot lintian appstream desktop-file-utils
  # Windows build under Wine: the cross compiler and its zlib, GoogleTest's sources to build
  # with it, Wine to run the program and its tests, the installers' tools, icon tools
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64 nsis wixl msitools
  icoutils
  # libsodium and libzip cross-built from Debian's sources (tools/build-mingw-libs.sh)
  dpkg-dev autoconf automake libtool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Once: a second run finds them in the cache folder and builds nothing.
bash "$here/tools/build-mingw-libs.sh" >/dev/null
# The WebView2 SDK for the Windows build, through the .NET SDK's NuGet client: the machines come
# with dotnet on PATH, and Debian has no package of it.
bash "$here/tools/fetch-webview2-sdk.sh" >/dev/null

if ! command -v node >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
if [ ! -d "$here/tests/page/node_modules/playwright-core" ] && [ -f "$here/tests/page/package.json" ]; then
  (cd "$here/tests/page" && npm install --no-audit --no-fund --silent)
fi
