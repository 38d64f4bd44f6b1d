#!/usr/bin/env bash
# The demo: the local stand-in service on 127.0.0.1:47801 (the address the demo build of the page
# has built in) and the windowed application beside it. The stand-in's output, its one-time codes
# among it, shows in this terminal. Closing the window stops both; so does Ctrl-C here.
#   scripts/run-demo.sh [<build-dir> [<port>]]
# The port is 47801 unless the build's page was built for another one (as a test run may).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
port=${2:-47801}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset)" >&2
  exit 1
fi
for program in snapvale snapvale-stand-in; do
  if [ ! -x "$build/bin/$program" ]; then
    echo "run-demo: $build/bin/$program is missing (./snapvale.sh run builds it)" >&2
    exit 1
  fi
done

log=$(mktemp -t snapvale-demo-stand-in.XXXXXX)
stand_in_pid=""
tail_pid=""
app_pid=""
# Ends one process started here, whatever state it is in; a process that outlives SIGTERM by
# five seconds is killed.
end_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# Runs however the demo ends (the window closed, Ctrl-C, SIGTERM or SIGHUP, a failed start):
# nothing here may stop it half-way, so every step tolerates failure.
stop_all() {
  trap - EXIT INT TERM HUP
  set +e
  end_process "$app_pid"
  end_process "$stand_in_pid"
  end_process "$tail_pid"
  rm -f "$log"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

"$build/bin/snapvale-stand-in" --port "$port" >"$log" 2>&1 &
stand_in_pid=$!
# The stand-in's output in this terminal; the prefixing ends when the tail does.
tail -n +1 -f --pid="$stand_in_pid" "$log" > >(sed -u 's/^/[stand-in] /') &
tail_pid=$!

for _ in $(seq 1 200); do
  grep -q '^snapvale-stand-in listening on ' "$log" && break
  if ! kill -0 "$stand_in_pid" 2>/dev/null; then
    wait "$stand_in_pid" || true
    stand_in_pid=""
    echo "run-demo: the stand-in service did not start: $(cat "$log")" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q '^snapvale-stand-in listening on ' "$log" || {
  echo "run-demo: the stand-in service did not start listening on port $port" >&2
  exit 1
}

cat <<EOF
Snapvale demo against the stand-in service on http://127.0.0.1:$port
  Sign in: Settings, mobile number 9876543210, "Send code on WhatsApp", then type the code
  printed below ("one-time code for +919876543210: ...") into OTP. Or use the e-mail
  address demo@snapvale.test. Closing the window stops the demo.
EOF

"$build/bin/snapvale" &
app_pid=$!
wait "$app_pid" || true
app_pid=""
