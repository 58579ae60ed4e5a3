#!/usr/bin/env bash
# Renders the illustrations of the desktop page from their SVG sources (scripts/artwork) to WebP in ui/artwork.
# Needs Debian's librsvg2-bin (rsvg-convert) and webp (cwebp). The brand mark is served as SVG as it stands.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
render() { # name width
  rsvg-convert -w "$2" "$root/scripts/artwork/$1.svg" -o "$tmp/$1.png"
  cwebp -quiet -q 82 -m 6 -metadata none "$tmp/$1.png" -o "$root/ui/artwork/$1.webp"
}
render kel-do-archivist-adult-v1 640
render kel-do-train-city-v1 1000
