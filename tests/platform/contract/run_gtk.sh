#!/usr/bin/env bash
# Runs one contract case against the GTK backend on a display of its own: cases observe focus
# and stacking, which another program's windows on a shared display would disturb.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec env -u DISPLAY -u WAYLAND_DISPLAY "$here/../gtk/run_with_display.sh" "$@"
