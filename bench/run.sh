#!/usr/bin/env bash
# Runs every benchmark under bench/ (each prints its own ratios).
set -euo pipefail
cd "$(dirname "$0")"
found=0
for b in ./*/run.sh; do
  [ -x "$b" ] || continue
  found=1
  echo "== $b"
  "$b" "$@"
done
[ $found -eq 1 ] || echo "no benchmarks yet"
