#!/usr/bin/env bash
# Converts the Metropolis web fonts of the npm package @fontsource/metropolis (SIL OFL)
# into the four OpenType files the page loads. Run once after `npm ci`; the results are
# committed under assets/fonts. Needs python3-fonttools.
set -euo pipefail
cd "$(dirname "$0")/.."
src=node_modules/@fontsource/metropolis/files
convert() {  # source, target
  /usr/bin/python3 - "$src/$1" "assets/fonts/$2" <<'PY'
import sys
from fontTools.ttLib import TTFont
font = TTFont(sys.argv[1])
font.flavor = None
font.save(sys.argv[2])
PY
}
convert metropolis-latin-400-normal.woff Metropolis-Regular.otf
convert metropolis-latin-400-italic.woff Metropolis-RegularItalic.otf
convert metropolis-latin-700-normal.woff Metropolis-Bold.otf
convert metropolis-latin-700-italic.woff Metropolis-BoldItalic.otf
