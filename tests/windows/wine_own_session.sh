#!/usr/bin/env bash
# Runs CMD in a Wine session of its own (tools/wine-session.sh), started for it and stopped
# after it, for a case that what earlier cases leave in the shared session would disturb.
#   wine_own_session.sh CMD...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
state=$(mktemp -d /tmp/cinevo-wine-own.XXXXXX)
trap 'bash "$root/tools/wine-session.sh" stop "$state/session" || true; rm -rf "$state"' EXIT
bash "$root/tools/wine-session.sh" start "$state/session" >/dev/null
bash "$root/tools/wine-session.sh" run "$state/session" "$@"
