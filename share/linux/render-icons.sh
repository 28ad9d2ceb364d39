#!/usr/bin/env bash
# Renders the PNG sizes of the icon from its SVG (rsvg-convert from librsvg2-bin, else
# ImageMagick). The PNGs are committed, so building and packaging never need this.
set -euo pipefail
cd "$(dirname "$0")/icons/hicolor"
svg=scalable/apps/org.velmora.Velmora.svg
for size in 16 24 32 48 64 128 256; do
    mkdir -p "${size}x${size}/apps"
    out="${size}x${size}/apps/org.velmora.Velmora.png"
    if command -v rsvg-convert >/dev/null; then
        rsvg-convert -w "$size" -h "$size" "$svg" -o "$out"
    else
        convert -background none -density 384 "$svg" -resize "${size}x${size}" "$out"
    fi
done
