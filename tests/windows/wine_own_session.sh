#!/usr/bin/env bash
# Runs CMD in a Wine session of its own (tools/wine-session.sh), started for it and stopped
# after it, for a case that what earlier cases leave in the shared session would disturb. CMD
# finds the session's folder in CINEVO_WINE_SESSION.
#   wine_own_session.sh CMD...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
state=$(mktemp -d /tmp/cinevo-wine-own.XXXXXX)
trap 'bash "$root/tools/wine-session.sh" stop "$state/session" || true; rm -rf "$state"' EXIT
bash "$root/tools/wine-session.sh" start "$state/session" >/dev/null
export CINEVO_WINE_SESSION=$state/session
bash "$root/tools/wine-session.sh" run "$state/session" "$@"
