#!/usr/bin/env bash
# Builds Quorvane and runs its main job on the bundled example.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quorvane-ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quorvane-service quorvane-config quorvane-certgen
for prog in service config certgen; do
  echo "== quorvane-$prog --help"
  ./build/quorvane-$prog --help || true
done
