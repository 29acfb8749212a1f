#!/usr/bin/env bash
# Makes win/folder.ico, the folder button's picture on Windows, from
# ui/folder.svg: one image for each size a DPI from 96 to 192 asks for (28 px
# at 96 DPI, 42 at 144, 56 at 192) and the system's own 16, 24, 32 and 48.
# Needs rsvg-convert and ImageMagick (Debian: librsvg2-bin, imagemagick); the
# result is committed, so builds need neither.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=()
for size in 16 24 28 32 42 48 56; do
  rsvg-convert -w "$size" -h "$size" ui/folder.svg -o "$work/$size.png"
  images+=("$work/$size.png")
done
convert "${images[@]}" win/folder.ico
