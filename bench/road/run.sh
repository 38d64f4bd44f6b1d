#!/usr/bin/env bash
# The automatic road: COUNT photographs of 12 to 24 MP copied into a watched folder of the real
# application until the stand-in service holds them all, beside compress_tier alone on the same
# photos. Prints photos per minute, the median time from a photo's arrival to its upload, and the
# ratio of the whole road to the sum of compress_tier alone (goal: at most 1.25).
#   bench/road/run.sh [<build-dir>]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=$(cd "${1:-$root/build}" && pwd)
COUNT=${COUNT:-100}
TIER=${TIER:-standard}

# The photographs are made once per build folder and kept for later runs.
photos="$BUILD/bench-road-photos/$COUNT"
if [ ! -f "$photos/.complete" ]; then
  rm -rf "$photos"
  echo "making $COUNT photographs of 12 to 24 MP in $photos"
  "$BUILD/bin/snapvale-make-photos" --out "$photos" --count "$COUNT" --megapixels 12-24 \
    --quality 92 >/dev/null
  touch "$photos/.complete"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tests/e2e/run.sh" "$BUILD" node "$here/road.mjs" "$photos" "$work/road.json" \
  >"$work/road.log" 2>&1 || { cat "$work/road.log" >&2; exit 1; }
node "$here/compress-alone.mjs" "$BUILD/bin/snapvale-headless" "$photos" "$TIER" "$work/compress.json"

node - "$work/road.json" "$work/compress.json" "$TIER" <<'JS'
const fs = require("node:fs");
const [roadFile, compressFile, tier] = process.argv.slice(2);
const road = JSON.parse(fs.readFileSync(roadFile, "utf8"));
const alone = JSON.parse(fs.readFileSync(compressFile, "utf8"));
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const n = road.photos.length;
const mb = road.photos.reduce((s, p) => s + p.bytes, 0) / 1048576;
const total = road.total_ms / 1000;
const waits = road.photos.map((p) => (p.held_ms - p.arrived_ms) / 1000);
const compressSum = alone.reduce((s, p) => s + p.ms, 0) / 1000;
console.log(`road: ${n} photographs of 12-24 MP (${mb.toFixed(0)} MiB), tier ${tier}, into one watched folder`);
console.log(`  whole road (first copy to the service holding all): ${total.toFixed(1)} s`);
console.log(`  photos per minute: ${((n * 60) / total).toFixed(1)}`);
console.log(`  arrival to upload: median ${median(waits).toFixed(1)} s (first ${Math.min(...waits).toFixed(1)} s, last ${Math.max(...waits).toFixed(1)} s)`);
console.log(`  compress_tier alone, one after another: ${compressSum.toFixed(1)} s (median ${median(alone.map((p) => p.ms)).toFixed(0)} ms a photo)`);
console.log(`  ratio road / compress_tier alone: ${(total / compressSum).toFixed(2)}  (goal <= 1.25)`);
JS
