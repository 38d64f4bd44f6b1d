#!/usr/bin/env bash
# Starts the windowed application from a build folder (`./snapvale.sh run` calls this).
#   scripts/run-demo.sh [<build-dir>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

# The demo's local stand-in service starts here, once it exists; the page of a demo build then
# talks to it on 127.0.0.1:47801.

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset)" >&2
  exit 1
fi
exec "$build/bin/snapvale"
