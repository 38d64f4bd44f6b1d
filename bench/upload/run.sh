#!/usr/bin/env bash
# Batch upload: one upload_files call of 200 photos of 600 KB against the stand-in service on
# loopback, beside curl PUTting the same files one by one in a shell loop. Each side runs
# ROUNDS times; the medians and their ratio are printed (goal: at most 1.2).
set -euo pipefail
BUILD=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
COUNT=${COUNT:-200}
SIZE=${SIZE:-614400}
ROUNDS=${ROUNDS:-5}
BIN="$BUILD/bin"

WORK=$(mktemp -d)
STAND_IN_PID=""
cleanup() {
  [ -n "$STAND_IN_PID" ] && kill "$STAND_IN_PID" 2>/dev/null && wait "$STAND_IN_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/photos"
for i in $(seq -w 1 "$COUNT"); do
  head -c "$SIZE" /dev/urandom > "$WORK/photos/IMG_$i.jpg"
done

"$BIN/snapvale-stand-in" --port 0 > "$WORK/stand-in.log" 2>&1 &
STAND_IN_PID=$!
BASE=""
for _ in $(seq 1 200); do
  BASE=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$WORK/stand-in.log" | head -1 || true)
  [ -n "$BASE" ] && break
  sleep 0.05
done
[ -n "$BASE" ] || { echo "the stand-in did not start" >&2; cat "$WORK/stand-in.log" >&2; exit 1; }

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$WORK/ours"
: > "$WORK/curl"
for round in $(seq 1 "$ROUNDS"); do
  curl -s -d '' "$BASE/_control/reset" > /dev/null
  "$BIN/snapvale-bench-upload" upload "$BASE" "$WORK/photos" >> "$WORK/ours"

  curl -s -d '' "$BASE/_control/reset" > /dev/null
  "$BIN/snapvale-bench-upload" presign "$BASE" "$WORK/photos" > "$WORK/urls"
  mapfile -t URLS < "$WORK/urls"
  FILES=("$WORK"/photos/*)
  start=$(now)
  for i in "${!FILES[@]}"; do
    curl -s -f -o /dev/null -X PUT -H 'Content-Type: image/jpeg' \
      --data-binary @"${FILES[$i]}" "${URLS[$i]}"
  done
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }' >> "$WORK/curl"
done

OURS=$(median < "$WORK/ours")
CURL=$(median < "$WORK/curl")
awk -v n="$COUNT" -v size="$SIZE" -v rounds="$ROUNDS" -v ours="$OURS" -v curl="$CURL" 'BEGIN {
  mib = n * size / 1048576
  printf "batch upload: %d photos of %d bytes, median of %d rounds\n", n, size, rounds
  printf "  upload_files (sign, %d PUTs, complete): %.3f s  (%.1f MiB/s, %.1f ms a photo)\n", n, ours, mib / ours, 1000 * ours / n
  printf "  curl PUT loop (%d PUTs):                %.3f s  (%.1f MiB/s, %.1f ms a photo)\n", n, curl, mib / curl, 1000 * curl / n
  printf "  ratio upload_files / curl loop: %.2f  (goal <= 1.2)\n", ours / curl
}'
