#!/usr/bin/env bash
# Figures of the web UI: bytes of each embedded file and their total, then the browser
# test's figures (bundle sizes, API requests per minute and JS heap of the open views over
# QV_BROWSER_SOAK seconds, 600 by default, and the render time of a 2,000-instance list).
# Needs a built tree (build/) and chromium. With LIVE=1 (and root) it then runs
# bench/webui-live.mjs: CLOCKS live clocks (2,000 by default) and, for every view, the
# longest main-thread task, megabytes per minute, DOM elements and the time from log-in to
# the filled view, for the bundle of BEFORE_REF (default main) and this tree's side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
table=build/generated/WebFileData.cpp
[ -f "$table" ] || { echo "build the tree first (ninja -C build quorvane-service)" >&2; exit 1; }
echo "== Embedded files (bytes)"
grep -o '{"/[^"]*", webFileData[0-9]*, [0-9]*}' "$table" |
  sed -E 's/\{"([^"]*)", webFileData[0-9]+, ([0-9]+)\}/\2 \1/' |
  awk '{ printf "%9d  %s\n", $1, $2; total += $1 } END { printf "%9d  total\n", total }'
echo "== Browser figures"
QV_BROWSER_SOAK=${QV_BROWSER_SOAK:-600} QV_SOURCE_DIR=$PWD QV_BINARY_DIR=$PWD/build \
  node --test --test-name-pattern figures tests/webui/browser.test.mjs 2>&1 | grep -E '^# (/|[a-z0-9/,]+:|2,000|scrolling|pass|fail)'
if [ "${LIVE:-0}" = 1 ]; then
  echo "== Live figures"
  node bench/webui-live.mjs
fi
