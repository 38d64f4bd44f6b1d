#!/usr/bin/env bash
# The end-to-end suite: the real application (its automation-enabled build) in a virtual X server,
# on a private session bus with a test keyring, driven through WebKitWebDriver, against the local
# stand-in service on 127.0.0.1:47801 (the address the test build of the page has built in).
#   tests/e2e/run.sh <build-dir> [command...]
# With a command (run from tests/e2e, e.g. `node --test suites/signin.test.js`), that runs in the
# same setting instead of every suite. Screenshots are kept under <build-dir>/e2e-artifacts/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
app="$build/bin/snapvale-automation"
if [ ! -x "$app" ]; then
  echo "e2e: $app is missing (configure with -DSNAPVALE_AUTOMATION=ON)" >&2
  exit 1
fi
shift
for tool in xvfb-run dbus-run-session gnome-keyring-daemon WebKitWebDriver node npm flock; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ ! -d "$here/node_modules/selenium-webdriver" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

export SNAPVALE_E2E_APP="$app"
export SNAPVALE_E2E_BUILD="$build"
export SNAPVALE_E2E_ARTIFACTS="$build/e2e-artifacts"
mkdir -p "$SNAPVALE_E2E_ARTIFACTS"
export NO_AT_BRIDGE=1

# One run at a time on this machine uses the stand-in's port; a second one waits its turn. This
# script holds the lock and lets it go only once nothing of its run is left: the run is a process
# group of its own, ended whole when the run is over (a stand-in a crashed suite left behind goes
# with it) and when this script is ended by a signal.
lock=/tmp/snapvale-e2e-port-${SNAPVALE_E2E_SERVICE_PORT:-47801}.lock
exec 9>>"$lock"
if ! flock -n 9; then
  echo "e2e: waiting for another end-to-end run on this machine to finish" >&2
  flock -w 3600 9 || { echo "e2e: another end-to-end run has held $lock for an hour" >&2; exit 1; }
fi

set -m
xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" \
  dbus-run-session -- "$here/session.sh" "$@" 9>&- &
run=$!
set +m

# Ends every process of the run that is still there; what outlives SIGTERM by ten seconds is
# killed.
end_run() {
  kill -TERM -- "-$run" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 -- "-$run" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$run" 2>/dev/null || true
}
trap 'end_run; wait "$run" 2>/dev/null; exit 130' INT
trap 'end_run; wait "$run" 2>/dev/null; exit 143' TERM
trap 'end_run; wait "$run" 2>/dev/null; exit 129' HUP
code=0
wait "$run" || code=$?
end_run
exit "$code"
