#!/usr/bin/env bash
# Inside the virtual display and the private session bus: an unlocked test keyring, then the suites
# (or the command given, run from this folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
keyring_home=$(mktemp -d /tmp/snapvale-e2e-keyring.XXXXXX)
cleanup() {
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null || true
  rm -rf "$keyring_home"
}
trap cleanup EXIT

# The keyring keeps its files in its own data folder, apart from the application's folders.
password="e2e-$RANDOM$RANDOM"
eval "$(printf '%s' "$password" |
  XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home" \
    gnome-keyring-daemon --unlock --components=secrets --control-directory="$keyring_home/control")"
keyring_pid=$(pgrep -n -f -- "--control-directory=$keyring_home/control" || true)

cd "$here"
if [ $# -gt 0 ]; then
  "$@"
else
  node --test --test-concurrency=1 --test-timeout=600000 suites/
fi
