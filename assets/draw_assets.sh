#!/usr/bin/env bash
# Draws the program's images with ImageMagick. Run from anywhere; writes the
# PNG files beside this script.
set -euo pipefail
cd "$(dirname "$0")"
ON="#55b900"; OFF="#ed2f32"; TEXT="#202020"; BAR="#e3e3e1"

# Window icon: a sine period on a dark tile.
convert -size 64x64 xc:none -fill "#2b3a42" -draw "roundrectangle 2,2 61,61 10,10" \
  -stroke "$ON" -strokewidth 4 -fill none \
  -draw "bezier 8,32 18,6 22,6 32,32" -draw "bezier 32,32 42,58 46,58 56,32" \
  app_icon.png

# About page logo: the letters on a bar-coloured plate with a wave underline.
convert -size 240x90 xc:none -fill "$BAR" -stroke "#b8b8b5" -strokewidth 2 \
  -draw "roundrectangle 1,1 238,88 14,14" -stroke none -fill "$TEXT" \
  -font NimbusSans-Bold -pointsize 44 -gravity north -annotate +0+8 "HVK" \
  -stroke "$ON" -strokewidth 3 -fill none \
  -draw "bezier 40,72 80,60 100,84 120,72" -draw "bezier 120,72 140,60 160,84 200,72" \
  hvk_logo.png

convert -size 48x48 xc:none -fill "$TEXT" -stroke none \
  -draw "polygon 6,18 14,18 24,8 24,40 14,30 6,30" -fill none -stroke "$ON" -strokewidth 3 \
  -draw "arc 20,14 36,34 -60,60" -draw "arc 20,6 46,42 -60,60" sound_on.png
convert -size 48x48 xc:none -fill "$TEXT" -stroke none \
  -draw "polygon 6,18 14,18 24,8 24,40 14,30 6,30" -fill none -stroke "$OFF" -strokewidth 4 \
  -draw "line 30,17 44,31" -draw "line 44,17 30,31" sound_off.png

# Reference marks.
convert -size 48x48 xc:none -fill "$ON" -draw "circle 24,24 24,2" -stroke white -strokewidth 5 -fill none \
  -draw "polyline 13,25 21,33 36,16" reference_check.png
convert -size 48x48 xc:none -fill "$OFF" -draw "circle 24,24 24,2" -stroke white -strokewidth 5 \
  -draw "line 15,15 33,33" -draw "line 33,15 15,33" reference_x.png
