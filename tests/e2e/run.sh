#!/usr/bin/env bash
# The end-to-end suite: the real application (its automation-enabled build) in a virtual X server,
# on a private session bus with a test keyring, driven through WebKitWebDriver.
#   tests/e2e/run.sh <build-dir>
# A screenshot of the window is kept under <build-dir>/e2e-artifacts/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
app="$build/bin/snapvale-automation"
if [ ! -x "$app" ]; then
  echo "e2e: $app is missing (configure with -DSNAPVALE_AUTOMATION=ON)" >&2
  exit 1
fi
for tool in xvfb-run dbus-run-session gnome-keyring-daemon WebKitWebDriver node npm; do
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
exec xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" \
  dbus-run-session -- "$here/session.sh"
