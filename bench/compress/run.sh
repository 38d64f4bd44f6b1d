#!/usr/bin/env bash
# compress_tier per tier on 8, 24 and 50 MP photographs against ImageMagick, Pillow, the libvips
# command line and the bare one-core codec.
# Usage: run.sh BUILD_DIR [--reps N] [--photos ..] [--tiers ..] [--compare-host H] [--long N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR [options]}
shift

# The contenders are needed by this benchmark only.
missing=()
for p in imagemagick python3-pil libvips-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --build "$build" -j8 --target bench_compress_tool snapvale-headless >/dev/null
exec /usr/bin/python3 "$here/bench.py" "$build" "$@"
