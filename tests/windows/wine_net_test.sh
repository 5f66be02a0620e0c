#!/usr/bin/env bash
# Runs a command (a Windows test program under Wine) in a private network and mount namespace
# with the stand-in release host on https://releases.cinevo.example (192.0.2.1 on loopback)
# answering from FOLDER/routes.json, its CA in the CA bundle, and a Wine session of its own
# (wine_own_session.sh): Wine's server makes the sockets, so it must run in the namespace too.
#   wine_net_test.sh FOLDER CMD...   (FOLDER: the routes and their files, made if missing)
# CMD finds the folder in CINEVO_RELEASE_FOLDER, the stand-in's request log in
# CINEVO_STANDIN_LOG and the session's folder in CINEVO_WINE_SESSION.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ -z "${CINEVO_NET_NAMESPACE:-}" ]; then
  exec unshare --net --mount env CINEVO_NET_NAMESPACE=1 bash "$0" "$@"
fi
mkdir -p "${1:?routes folder}"
folder=$(cd "$1" && pwd)
shift
state=$(mktemp -d /tmp/cinevo-wine-net.XXXXXX)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

mount --make-rprivate /
ip link set lo up
ip addr add 192.0.2.1/32 dev lo
# A name on the stand-in's address that its certificate does not hold.
{ python3 -c "import sys; sys.path.insert(0, '$root/tools/standin'); import hosts; print(hosts.hosts_file_text(), end='')"
  echo "192.0.2.1	unnamed.example"; } >"$state/hosts"
mount --bind "$state/hosts" /etc/hosts
system_cas=$(cat /etc/ssl/certs/ca-certificates.crt)
: >"$state/ca-certificates.crt"
mount --bind "$state/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt

# New certificates, the bundle rewritten in place (the mount shows the same file), and the
# stand-in started on them.
serve() {
  rm -rf "$state/certs"
  python3 "$root/tools/standin/certs.py" "$state/certs" >/dev/null
  { printf '%s\n' "$system_cas"; cat "$state/certs/ca.crt"; } >"$state/ca-certificates.crt"
  python3 "$root/tools/standin/standin.py" --cert "$state/certs/server.crt" \
    --key "$state/certs/server.key" --log "$state/standin.log" --releases "$folder" \
    >"$state/standin.out" 2>&1 &
  standin_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^ready' "$state/standin.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^ready' "$state/standin.out" || { cat "$state/standin.out"; exit 1; }
}
serve

export CINEVO_RELEASE_FOLDER=$folder CINEVO_STANDIN_LOG=$state/standin.log
run_in_new_session() {
  : >"$state/standin.log"
  bash "$here/wine_own_session.sh" "$@"
}
status=0
run_in_new_session "$@" || status=$?
# Now and then no secure channel comes up for a whole run ("the secure connection failed" for
# every request), and once it stayed so in a second Wine session against the same stand-in. A
# failure with not one request at the stand-in is tried once more with everything made anew:
# certificates, stand-in and session. What the stand-in said is shown first. A failure after
# requests went through stands.
if ((status)) && [ ! -s "$state/standin.log" ]; then
  echo "wine_net_test.sh: no request reached the stand-in; it said:" >&2
  tail -n 20 "$state/standin.out" >&2 || true
  echo "wine_net_test.sh: once more with new certificates, stand-in and Wine session" >&2
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  serve
  status=0
  run_in_new_session "$@" || status=$?
fi
exit $status
