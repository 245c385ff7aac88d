#!/usr/bin/env bash
# Renders the page's PNG images from their SVG sources in src/ui/artwork/.
# Run once after changing a source and commit the PNGs; the build does not
# need this tool. Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../src/ui"
out=static/images
mkdir -p "$out"
rsvg-convert -w 1024 -h 1024 artwork/quillmarsh-icon.svg -o "$out/quillmarsh-app-icon.png"
rsvg-convert -w 256 -h 256 artwork/quillmarsh-icon.svg -o "$out/quillmarsh-app-icon-256.png"
rsvg-convert -w 64 -h 64 artwork/quillmarsh-icon.svg -o "$out/quillmarsh-favicon.png"
(cd artwork && rsvg-convert -w 1280 -h 320 quillmarsh-logo.svg -o "../$out/quillmarsh-logo.png")
