#!/usr/bin/env bash
# The stand-in and its port: a second stand-in asked for the port that one already listens on
# stops at once with a clear message (it never listens beside the first and splits the requests),
# while a stand-in started again on a port just given up listens there.
#   taken_port_test.sh <snapvale-stand-in>
set -euo pipefail
stand_in=${1:?usage: taken_port_test.sh <snapvale-stand-in>}
out=$(mktemp -d /tmp/snapvale-stand-in-port.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$out"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts a stand-in with its output in $out/<name>; its pid in $started.
start() {
  local name=$1
  shift
  "$stand_in" "$@" >"$out/$name" 2>&1 &
  started=$!
  pids+=("$started")
}

# Waits (generously) until the stand-in prints that it listens; its port in $port.
wait_listening() {
  local name=$1 pid=$2
  for _ in $(seq 1 400); do
    port=$(sed -n 's|^snapvale-stand-in listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$out/$name")
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "$name ended before listening: $(cat "$out/$name")"
    sleep 0.05
  done
  fail "$name did not listen: $(cat "$out/$name")"
}

start first --port 0 --code 111111
first=$started
wait_listening first "$first"
taken=$port

start second --port "$taken" --code 222222
second=$started
for _ in $(seq 1 200); do
  kill -0 "$second" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$second" 2>/dev/null; then
  fail "a second stand-in on taken port $taken is running beside the first: $(cat "$out/second")"
fi
code=0
wait "$second" || code=$?
[ "$code" = 1 ] || fail "the second stand-in ended with $code, not 1: $(cat "$out/second")"
want="snapvale-stand-in: cannot listen on 127.0.0.1:$taken: the port is taken (is another stand-in or a demo running?)"
[ "$(cat "$out/second")" = "$want" ] || fail "the second stand-in said: $(cat "$out/second")"

# Every request still reaches the first one: it issues its own code each time.
for _ in 1 2 3 4 5 6; do
  curl -sf -H 'Content-Type: application/json' -d '{"identifier":"+919876543210"}' \
    "http://127.0.0.1:$taken/auth/otp/request" >/dev/null || fail "the first stand-in did not answer"
done
codes=$(curl -sf "http://127.0.0.1:$taken/_control/codes")
[ "$codes" = '{"+919876543210":"111111"}' ] || fail "the codes on port $taken: $codes"

# The stand-in closes this connection itself, so the port is left waiting out its last
# connection when the first stops; a new stand-in listens there all the same.
curl -sf -H 'Connection: close' "http://127.0.0.1:$taken/_control/state" >/dev/null ||
  fail "the first stand-in did not answer"
kill "$first"
wait "$first" || fail "the first stand-in did not stop cleanly on SIGTERM"
start third --port "$taken"
wait_listening third "$started"
[ "$port" = "$taken" ] || fail "the third stand-in listens on $port, not $taken"
echo "ok"
