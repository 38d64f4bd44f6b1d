#!/usr/bin/env bash
# Watch benchmark: announcement latency against the stability time, and the CPU time of an idle
# watch on a tree of 10,000 folders. Usage: run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
if [ ! -x "$build/bin/bench-watch" ]; then
  cmake --build "$build" -j8 --target bench-watch >/dev/null
fi
exec "$build/bin/bench-watch"
