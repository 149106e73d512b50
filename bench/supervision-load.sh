#!/usr/bin/env bash
# Load figure of the switch supervision: quorvane-service polls APPLIANCES appliances at a
# 1 s interval on loopback peers (tests/support/appliance-peer.py), STALLED of them on a peer
# that holds every answer past the request deadline. After a warm-up, two samples of
# GET /api/supervision DURATION seconds apart give the queries per second of the healthy
# appliances and their lateness: how much longer than 1 s their mean interval was.
#   bench/supervision-load.sh
# Environment: BUILD_DIR (default build), APPLIANCES (256), STALLED (16), DURATION (10).
# Needs python3 and curl; no root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-build}")
appliances=${APPLIANCES:-256}
stalled=${STALLED:-16}
duration=${DURATION:-10}
if [ ! -x "$build/quorvane-service" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target quorvane-service
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

start_peer() { # name scenario-json; the port goes to $work/name.port
  echo "$2" > "$work/$1.scenario"
  /usr/bin/python3 "$root/tests/support/appliance-peer.py" --fixture "$root/tests/fixtures/supervision/zelmar-velobrix.json" \
    --scenario "$work/$1.scenario" --log /dev/null > "$work/$1.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 50); do grep -q listening "$work/$1.out" && break; sleep 0.1; done
  awk '{print $2}' "$work/$1.out" > "$work/$1.port"
}
healthy_ports=()
for i in 1 2 3 4; do start_peer healthy$i '{}'; healthy_ports+=("$(cat "$work/healthy$i.port")"); done
start_peer stalled '{"hold": 60}'
stalled_port=$(cat "$work/stalled.port")
api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

python3 - "$appliances" "$stalled" "$stalled_port" "$api_port" "${healthy_ports[@]}" > "$work/config.json" <<'PY'
import json, sys
count, stalled, stalled_port, api_port = map(int, sys.argv[1:5])
healthy = [int(p) for p in sys.argv[5:]]
entries = []
for i in range(count):
    port = stalled_port if i % (count // max(stalled, 1)) == 0 and stalled else healthy[i % len(healthy)]
    entries.append({"type": "Zelmar veloBrix", "address": "127.0.0.1", "interval": 1,
                    "interface": {"type": "REST-API", "config": {"https": False, "port": port, "authType": "Disabled"}}})
print(json.dumps({"logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False}},
                  "api": {"http": {"enabled": True, "port": api_port}},
                  "supervision": {"appliances": entries}}))
PY
"$build/quorvane-service" -c "$work/config.json" > "$work/service.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$api_port/api/solo" && break; sleep 0.1; done
sleep 5
sample() { curl -s --max-time 20 -u quorvane:vemp "http://127.0.0.1:$api_port/api/supervision" > "$work/$1.json"; }
sample first
t0=$(date +%s.%N)
sleep "$duration"
sample second
t1=$(date +%s.%N)
python3 - "$work/first.json" "$work/second.json" "$t0" "$t1" "$stalled_port" <<'PY'
import json, sys
first, second = (json.load(open(p))["appliances"] for p in sys.argv[1:3])
elapsed = float(sys.argv[4]) - float(sys.argv[3])
stalled_port = int(sys.argv[5])
healthy = [(a, b) for a, b in zip(first, second) if a["interface"]["config"]["port"] != stalled_port]
counts = [b["queries"]["count"]["total"] - a["queries"]["count"]["total"] for a, b in healthy]
total = sum(counts)
late = [elapsed / c - 1.0 if c else float("inf") for c in counts]
late.sort()
print("appliances %d (stalled %d), %.1f s" % (len(first), len(first) - len(healthy), elapsed))
print("healthy queries/s: %.1f (ideal %d)" % (total / elapsed, len(healthy)))
print("healthy lateness per interval: median %.3f s, worst %.3f s" % (late[len(late) // 2], late[-1]))
PY
