#!/usr/bin/env bash
# Makes every application icon from native/icons/icon.svg: the PNGs, the ICNS and the ICO (six
# PNG-coded images of 32, 16, 24, 48, 64 and 256 pixels, 32 bits per pixel, in that order).
# Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils) and python3.
set -euo pipefail
cd "$(dirname "$0")/../native/icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --format png icon.svg -o "$2"; }

for size in 16 24 32 48 64 128 256 512; do render "$size" "$tmp/$size.png"; done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
png2icns icon.icns "$tmp/32.png" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" >/dev/null
python3 ../../scripts/make-ico.py icon.ico \
  "$tmp/32.png" "$tmp/16.png" "$tmp/24.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png"
echo "icons written to $(pwd)"
