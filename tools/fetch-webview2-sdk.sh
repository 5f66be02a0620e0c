#!/usr/bin/env bash
# Fetches the pinned Microsoft.Web.WebView2 package (tools/webview2-sdk.pin) with the .NET SDK's
# NuGet client, checks the .nupkg against the pinned SHA-512 and unpacks that checked file into
# $CINEVO_WEBVIEW2_CACHE/<version>/ (default /var/cache/cinevo/webview2), once: a folder that is
# already complete is left as it is. Nothing of the package enters the repository. Prints the
# SDK folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${CINEVO_WEBVIEW2_CACHE:-/var/cache/cinevo/webview2}
version=$(sed -n 's/^version=//p' "$root/tools/webview2-sdk.pin")
sha512=$(sed -n 's/^sha512=//p' "$root/tools/webview2-sdk.pin")
[ -n "$version" ] && [ -n "$sha512" ] || { echo "fetch-webview2-sdk.sh: bad tools/webview2-sdk.pin" >&2; exit 1; }
dest=$cache/$version
if [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi
command -v dotnet >/dev/null 2>&1 || {
  echo "fetch-webview2-sdk.sh: the .NET SDK (dotnet) is needed to fetch Microsoft.Web.WebView2" >&2
  exit 1
}
mkdir -p "$cache"
work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
# The client also unpacks; only the .nupkg it fetched is used, after its hash is checked.
(cd "$work" && dotnet package download "Microsoft.Web.WebView2@$version" --output "$work/download") \
  >"$work/download.log" 2>&1 || { cat "$work/download.log" >&2; exit 1; }
nupkg=$(find "$work/download" -name "microsoft.web.webview2.$version.nupkg" | head -1)
[ -n "$nupkg" ] || { echo "fetch-webview2-sdk.sh: no .nupkg for $version was fetched" >&2; exit 1; }
actual=$(sha512sum "$nupkg" | cut -d' ' -f1)
if [ "$actual" != "$sha512" ]; then
  echo "fetch-webview2-sdk.sh: $nupkg has SHA-512 $actual, not the pinned $sha512" >&2
  exit 1
fi
python3 -m zipfile -e "$nupkg" "$work/sdk"
for f in build/native/include/WebView2.h build/native/x64/WebView2Loader.dll LICENSE.txt NOTICE.txt; do
  [ -f "$work/sdk/$f" ] || { echo "fetch-webview2-sdk.sh: the package has no $f" >&2; exit 1; }
done
cp "$nupkg" "$work/sdk/"
touch "$work/sdk/.complete"
rm -rf "$dest"
# Another run that finished first has put the same checked package there: keep that one.
mv -T "$work/sdk" "$dest" 2>/dev/null || [ -f "$dest/.complete" ] ||
  { echo "fetch-webview2-sdk.sh: cannot move the SDK into $dest" >&2; exit 1; }
echo "$dest"
