#!/usr/bin/env bash
# run.sh and the lock on the stand-in's port: the lock goes only once nothing of a run is left,
# so the next run never meets a stand-in (or anything else) of the one before. A process a run
# left behind is ended with it, and a run ended by SIGTERM ends all of its processes before the
# next run starts. Uses a port (and so a lock) of its own, apart from real runs.
#   lock_test.sh <build-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: lock_test.sh <build-dir>}
export SNAPVALE_E2E_SERVICE_PORT=$((47900 + RANDOM % 90))
work=$(mktemp -d /tmp/snapvale-e2e-lock-test.XXXXXX)
first=""
cleanup() {
  [ -n "$first" ] && kill "$first" 2>/dev/null || true
  for f in "$work"/*.pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

alive() { kill -0 "$(cat "$1")" 2>/dev/null; }

# Waits (generously) for the file to appear.
wait_for() {
  for _ in $(seq 1 600); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  fail "$1 did not appear"
}

# A run that leaves a process behind: the process must not outlive the run.
"$here/run.sh" "$build" sh -c "sleep 600 & echo \$! > '$work/left.pid'" >"$work/left.log" 2>&1 ||
  fail "the run failed: $(cat "$work/left.log")"
wait_for "$work/left.pid"
if alive "$work/left.pid"; then fail "a process the run left behind is still running"; fi

# A run ended by SIGTERM while its command runs; a second run started at once waits until
# nothing of the first is left.
"$here/run.sh" "$build" sh -c "echo \$\$ > '$work/first.pid'; sleep 600" >"$work/first.log" 2>&1 &
first=$!
wait_for "$work/first.pid"
kill -TERM "$first"
"$here/run.sh" "$build" sh -c "if kill -0 \$(cat '$work/first.pid') 2>/dev/null; then echo overlapped; else echo alone; fi > '$work/second'" \
  >"$work/second.log" 2>&1 || fail "the second run failed: $(cat "$work/second.log")"
code=0
wait "$first" || code=$?
first=""
[ "$code" != 0 ] || fail "the run ended by SIGTERM answered 0"
[ "$(cat "$work/second")" = alone ] || fail "the second run started while the first still ran"
if alive "$work/first.pid"; then fail "the command of the run ended by SIGTERM is still running"; fi
echo ok
