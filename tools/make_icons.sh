#!/usr/bin/env bash
# Redraws the icon set in app/icons with ImageMagick (the committed files came from this).
set -euo pipefail
cd "$(dirname "$0")/../app/icons"
src=$(mktemp --suffix=.png)
trap 'rm -f "$src"' EXIT
convert -size 1024x1024 xc:none -fill '#0f5c63' -draw 'roundrectangle 64,64 960,960 200,200' \
  -fill none -stroke '#f5f5f7' -strokewidth 120 -draw 'circle 512,512 512,250' \
  -stroke none -fill '#0f5c63' -draw 'polygon 512,512 900,330 900,694' \
  -fill '#f2b134' -draw 'circle 720,512 720,448' -depth 8 "$src"
for s in 32 128; do convert "$src" -resize ${s}x${s} -depth 8 PNG32:${s}x${s}.png; done
convert "$src" -resize 256x256 -depth 8 PNG32:128x128@2x.png
convert "$src" -depth 8 -define icon:auto-resize=256,128,64,48,32,16 icon.ico
python3 - <<'PY'
import struct
def element(kind, path):
    data = open(path, 'rb').read()
    return kind + struct.pack('>I', len(data) + 8) + data
body = element(b'ic07', '128x128.png') + element(b'ic08', '128x128@2x.png')
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
