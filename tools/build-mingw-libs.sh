#!/usr/bin/env bash
# Cross-builds libsodium and libzip for x86_64-w64-mingw32 from Debian's source packages, once:
# each lands, static, in $CINEVO_MINGW_CACHE/<package>-<Debian version>/ (default
# /var/cache/cinevo/mingw), and a folder that is already complete is not built again. apt reads
# a source list of its own here (the machine's suite, deb-src), so the machine's apt sources and
# package lists stay as they are. Prints the cache folder.
set -euo pipefail
cache=${CINEVO_MINGW_CACHE:-/var/cache/cinevo/mingw}
jobs=${CINEVO_JOBS:-2}
host=x86_64-w64-mingw32
mkdir -p "$cache"

. /etc/os-release
suite=${VERSION_CODENAME:?}
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/sourceparts"
cat >"$apt_dir/sources.list" <<LIST
deb-src http://deb.debian.org/debian $suite main
deb-src http://deb.debian.org/debian $suite-updates main
deb-src http://deb.debian.org/debian-security $suite-security main
LIST
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/sourceparts"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::archives=$apt_dir/archives"
          -o "APT::Get::List-Cleanup=0" -o "APT::Sandbox::User=root")

# The version a source package would be fetched at, from our own index (refreshed when absent).
source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1
}
refreshed=0
version_of() {
  local v
  v=$(source_version "$1")
  if [ -z "$v" ] && ((!refreshed)); then
    apt-get "${apt_opts[@]}" -qq update >&2
    refreshed=1
    v=$(source_version "$1")
  fi
  [ -n "$v" ] || { echo "build-mingw-libs.sh: no source package $1 for $suite" >&2; exit 1; }
  echo "$v"
}

# Unpacks the source package into a fresh work folder and prints the source tree's path.
fetch_source() {
  local pkg=$1 version=$2 work=$3
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "$pkg=$version" >&2 &&
     dpkg-source --no-check -x ./*.dsc src >/dev/null)
  echo "$work/src"
}

build_libsodium() {
  local version prefix work src
  version=$(version_of libsodium)
  prefix=$cache/libsodium-$version
  [ -f "$prefix/.complete" ] && return 0
  echo "build-mingw-libs.sh: building libsodium $version" >&2
  work=$cache/work/libsodium
  src=$(fetch_source libsodium "$version" "$work")
  rm -rf "$prefix"
  # Debian's tree is the upstream repository's: configure is made here.
  (cd "$src" && autoreconf -fi && ./configure --host=$host --prefix="$prefix" --disable-shared \
     --enable-static --disable-dependency-tracking CC=$host-gcc-posix &&
   make -j"$jobs" && make install) >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }
  touch "$prefix/.complete"
  rm -rf "$work"
}

build_libzip() {
  local version prefix work src
  version=$(version_of libzip)
  prefix=$cache/libzip-$version
  [ -f "$prefix/.complete" ] && return 0
  echo "build-mingw-libs.sh: building libzip $version" >&2
  work=$cache/work/libzip
  src=$(fetch_source libzip "$version" "$work")
  rm -rf "$prefix"
  # Only the library: zlib from Debian's libz-mingw-w64-dev, Windows' own crypto for its
  # (unused) encryption, no other compression methods.
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_FIND_ROOT_PATH=/usr/$host -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DBUILD_OSSFUZZ=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
  (cmake --build "$work/build" -j"$jobs" && cmake --install "$work/build") >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log" >&2; exit 1; }
  touch "$prefix/.complete"
  rm -rf "$work"
}

build_libsodium
build_libzip
echo "$cache"
