#!/usr/bin/env bash
# Replaces the card thumbnails with screenshots of the views, taken by the browser test
# on the bundled recording (build/webui-screenshots), cropped to the page and scaled
# down; also refreshes the README's screenshot. Run from the checkout after
#   ctest --test-dir build -L browser   (as root, so that the live-capture test runs too)
# Needs python3-pil.
set -euo pipefail
cd "$(dirname "$0")/../.."
/usr/bin/python3 - build/webui-screenshots webui/assets/img docs <<'PY'
import os, sys
from PIL import Image
shots, out, docs = sys.argv[1:4]
views = {
    "analysis_events": "eventanalysis", "analysis_statistics": "analysis",
    "captured_packets": "packets", "devices_map": "map", "devices_vendors": "vendors",
    "scopes_overview": "scopes", "scopes_segment": "segments", "traffic_history": "history",
    "traffic_overview": "traffic", "traffic_statistics": "statistics",
}
def crop(name):
    # A view that only fills on a live capture is taken from the live test when it ran.
    live = os.path.join(shots, name + "-live.png")
    img = Image.open(live if os.path.exists(live) else os.path.join(shots, name + ".png")).convert("RGB")
    # The view without the navigation column, in the 16:9 shape of a card.
    left, top = 210, 50
    width = img.width - left
    return img.crop((left, top, left + width, top + width * 9 // 16))
for thumb, view in views.items():
    img = crop(view).resize((320, 180), Image.LANCZOS)
    img.quantize(colors=64).save(os.path.join(out, "card_thumb_%s.png" % thumb), optimize=True)
os.makedirs(docs, exist_ok=True)
main = Image.open(os.path.join(shots, "scopes.png")).convert("RGB")
main = main.resize((main.width * 2 // 3, main.height * 2 // 3), Image.LANCZOS)
main.quantize(colors=64).save(os.path.join(docs, "webui-scopes.png"), optimize=True)
PY
