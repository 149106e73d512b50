#!/usr/bin/env bash
# Full-speed readers of a live model, two builds of quorvane-service in turn on one feed:
# the service runs in a network namespace of its own and captures one end of a veth pair,
# while bench/ptp-clocks.py plays CLOCKS PTP clocks into the other end. Once the model holds
# them, kept-alive clients read /api/current at full speed (tests/api/full_speed_readers.py),
# REPLIES replies a case: 32 connections from one address, and 2 from each of 8. Printed per
# build and case: whole replies, replies cut (reset or closed mid-body) and the seconds.
#   sudo bench/api-readers.sh OLD_BUILD_DIR [NEW_BUILD_DIR (default build)]
# Environment: CLOCKS (default 6000), REPLIES (default 400), CASES (default "32x1 2x8":
# connections per address x addresses). Needs root (namespaces, packet sockets), curl,
# python3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
old=$(realpath "$1")
new=$(realpath "${2:-build}")
clocks=${CLOCKS:-6000}
replies=${REPLIES:-400}
cases=${CASES:-32x1 2x8}

[ "$(id -u)" = 0 ] || { echo "needs root: network namespaces and packet sockets" >&2; exit 1; }
. "$root/bench/veth-pair.sh" qvread

cat >"$work/config.json" <<EOF
{
    "capture": {"interfaces": ["e-a"], "initDuration": 1},
    "logging": {"standardStreams": {"enabled": true, "severity": "warning"}, "syslog": {"enabled": false},
                "file": {"enabled": false}},
    "memory": {"max": 4294967296},
    "api": {"http": {"enabled": true, "port": $port}}
}
EOF
ip netns exec "$b" python3 "$root/bench/ptp-clocks.py" e-b --clocks "$clocks" --seconds 100000 &
helper=$!
auth="Basic $(printf '%s' 'quorvane:vemp' | base64)"
base=http://127.0.0.1:$port/api

for build in "$old" "$new"; do
  rm -f "$work/store.json"
  (cd "$work" && exec ip netns exec "$a" "$build/quorvane-service" -c config.json -s store.json \
    >>service.log 2>&1) &
  pid=$!
  instances=0
  for _ in $(seq 240); do
    instances=$({ in_a curl -s -m 30 -H "Authorization: $auth" "$base/current/instances" \
      | grep -o '"_index"' || true; } | wc -l)
    [ "$instances" -ge "$clocks" ] && break
    sleep 0.5
  done
  size=$(in_a curl -s -m 60 -o /dev/null -w '%{size_download}' -H "Authorization: $auth" "$base/current")
  echo "$build: $instances instances, /api/current $size bytes"
  printf '  %-28s %7s %5s %8s\n' case whole cut seconds
  for c in $cases; do
    per=${c%x*} addresses=${c#*x}
    sources=$(seq -f '127.0.0.%g' 2 $((addresses + 1)) | tr '\n' ' ')
    # shellcheck disable=SC2086  # the addresses are meant to split
    out=$(in_a python3 "$root/tests/api/full_speed_readers.py" --url "$base/current" --auth "$auth" \
      --from $sources --per-address "$per" --replies "$replies")
    read -r whole cut seconds < <(python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["whole"], len(r["cut"]), r["seconds"])' <<<"$out")
    printf '  %-28s %7s %5s %8s\n' "$per from each of $addresses" "$whole" "$cut" "$seconds"
    [ -z "${VERBOSE:-}" ] || echo "$out"
  done
  if ! kill -TERM "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || echo "  the service ended by itself ($?):"
    tail -5 "$work/service.log"
  fi
  wait "$pid" 2>/dev/null || true
  pid=
done
