#!/usr/bin/env bash
# Runs a test in a private mount namespace when this user may make one, so that the mounts it
# makes are its own and vanish with it; otherwise as it is (the mount cases then skip).
if unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private "$@"
fi
exec "$@"
