#!/usr/bin/env bash
# Usage: check_package.sh BUILD_DIR VERSION IDENTIFIER PRIVATE_LIBDIR
# Makes the .deb with cpack into a temporary folder, then checks its name, contents and
# fields and runs lintian, desktop-file-validate and appstreamcli over it.
set -euo pipefail
build=$1 version=$2 id=$3 libdir=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; fail "cpack"; }
deb="$out/cinevo_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$out"; fail "no $deb"; }

root="$out/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/cinevo "usr/$libdir/libcinevo-updater-io.so" "usr/share/applications/$id.desktop" "usr/share/metainfo/$id.metainfo.xml" \
         usr/share/man/man1/cinevo.1.gz usr/share/doc/cinevo/copyright \
         "usr/share/icons/hicolor/32x32/apps/$id.png" "usr/share/icons/hicolor/128x128/apps/$id.png" \
         "usr/share/icons/hicolor/256x256/apps/$id.png"; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
# The icons are the sizes their folders say.
for size in 32 128 256; do
  got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
  [ "$got" = "${size}x${size}" ] || fail "icon ${size}: $got"
done

# The program finds its updater module in its private library folder.
bash "$(dirname "$0")/check_startup_libs.sh" "$root/usr/bin/cinevo" \
  "$root/usr/$libdir/libcinevo-updater-io.so"
# No ldconfig calls: the module is not in the dynamic loader's path.
for script in postinst postrm; do
  if dpkg-deb -I "$deb" "$script" >/dev/null 2>&1; then fail "the package has a $script"; fi
done

desktop="$root/usr/share/applications/$id.desktop"
grep -qx 'Exec=cinevo' "$desktop" || fail "Exec must name the program without arguments"
grep -qx "Icon=$id" "$desktop" || fail "Icon"
grep -qx 'StartupWMClass=cinevo' "$desktop" || fail "StartupWMClass"
grep -q '^Categories=.*;$' "$desktop" || fail "Categories"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libwebkit2gtk-4.1 libgtk-3 libcurl4 libsodium libzip; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
for plugin in gstreamer1.0-libav gstreamer1.0-gl; do
  grep -qw -- "$plugin" <<<"$recommends" || fail "Recommends lacks $plugin"
done

desktop-file-validate "$desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml"
# Errors fail the run; warnings and informational tags are printed for the reader.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "package ok: $(basename "$deb")"
