#!/usr/bin/env bash
# Usage: check_startup_libs.sh PROGRAM MODULE
# The dynamic loader maps before main only what the program names in DT_NEEDED: the updater's
# network, signature and archive libraries are loaded on first use, so the program must not name
# them, and the updater's module must. Notifications go over D-Bus: libnotify is not used at all.
set -euo pipefail
program=$1 module=$2
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
fail() { echo "FAIL: $*" >&2; exit 1; }

program_libs=$(needed "$program")
echo "$program needs:" $program_libs
for lib in libcurl libsodium libzip libnotify; do
  if grep -q "^$lib\." <<<"$program_libs"; then fail "$program names $lib"; fi
done
module_libs=$(needed "$module")
echo "$module needs:" $module_libs
for lib in libcurl libsodium libzip; do
  grep -q "^$lib\." <<<"$module_libs" || fail "$module does not name $lib"
done
echo "start-up libraries ok"
