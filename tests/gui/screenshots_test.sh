#!/usr/bin/env bash
# The review images (scripts/screenshots DIR): the folder ends up holding the
# images and nothing else, whatever the windows wrote while they ran.
set -euo pipefail
# Arguments: the program, after the emulator of a cross build if any.
program=("$@")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
QT_QPA_PLATFORM=offscreen ZYL_LOOPBACK_ONLY=1 "${program[@]}" "$out/shots" >"$out/log" 2>&1 ||
  { cat "$out/log"; echo "zyl-gui-screenshots failed"; exit 1; }
images=$(find "$out/shots" -name '*.png' | wc -l)
[ "$images" -ge 20 ] || { echo "only $images images in $out/shots"; exit 1; }
others=$(find "$out/shots" -mindepth 1 ! -name '*.png')
[ -z "$others" ] || { echo "left beside the images: $others"; exit 1; }
echo "$images images, nothing else"
