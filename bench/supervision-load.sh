#!/usr/bin/env bash
# Load figures of the switch supervision:
# 1. quorvane-service polls APPLIANCES appliances at a 1 s interval on loopback peers
#    (tests/support/appliance-peer.py), STALLED of them on a peer that holds every answer
#    past the request deadline. After a warm-up, two samples of GET /api/supervision
#    DURATION seconds apart give the queries per second of the healthy appliances and their
#    lateness: how much longer than 1 s their mean interval was.
# 2. How long the data lock is held while a complete 64-port answer enters the model
#    (p99 and maximum over the runs of build/bench/bench_supervision_parse's applyHold).
# 3. As root only: the service captures a veth in a network namespace of its own while
#    bench/ptp-clocks.py plays CLOCKS clocks into the other end and APPLIANCES appliances
#    answer 64-port answers every second from peers inside the namespace; the longest time
#    the newest packet id stood still over DURATION seconds (sampled every 0.2 s) and the
#    sequence gaps the service logged show whether the capture kept up.
#   bench/supervision-load.sh        (figures 1 and 2)
#   sudo bench/supervision-load.sh   (all three)
# Environment: BUILD_DIR (default build), APPLIANCES (256), STALLED (16), DURATION (10),
# CLOCKS (200). Needs python3 and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-build}")
appliances=${APPLIANCES:-256}
stalled=${STALLED:-16}
duration=${DURATION:-10}
clocks=${CLOCKS:-200}
if [ ! -x "$build/quorvane-service" ] || [ ! -x "$build/bench/bench_supervision_parse" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target quorvane-service bench_supervision_parse
fi
work=$(mktemp -d)
pids=()
namespaces=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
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

# --- 2. data-lock hold of the applies ---
"$build/bench/bench_supervision_parse" --benchmark_filter=applyHold --benchmark_min_time=2 \
  --benchmark_format=json > "$work/hold.json" 2>/dev/null
python3 - "$work/hold.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
print("data lock held per apply of a 64-port answer: p99 %.0f us, max %.0f us (%d applies)"
      % (run["p99_us"], run["max_us"], run["iterations"]))
PY

# --- 3. the capture while the appliances answer (root) ---
if [ "$(id -u)" != 0 ]; then
  echo "capture stall: skipped (needs root for the network namespaces)"
  exit 0
fi
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()
tag=qvsup$$
a=$tag-a b=$tag-b
namespaces=("$a" "$b")
ip netns add "$a"
ip netns add "$b"
ip link add e-a netns "$a" type veth peer name e-b netns "$b"
for ns in "$a" "$b"; do
  end=e-${ns##*-}
  ip -n "$ns" link set "$end" addrgenmode none
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$end" up
done
in_a() { ip netns exec "$a" "$@"; }

# The veloBrix fixture with one clock of 64 ports.
python3 - "$root/tests/fixtures/supervision/zelmar-velobrix.json" > "$work/velobrix-64.json" <<'PY'
import copy, json, sys
fixture = json.load(open(sys.argv[1]))
instances = fixture["GET /api/state"]["data"]["ptp"]["instances"]
first = instances[0]
instances[:] = []
for port in range(1, 65):
    instance = copy.deepcopy(first)
    instance["portDataset"]["portID"] = port
    instance["intfLabel"] = "eth%d" % port
    instances.append(instance)
print(json.dumps(fixture))
PY
peer_ports=()
for i in 1 2 3 4; do
  in_a /usr/bin/python3 "$root/tests/support/appliance-peer.py" --fixture "$work/velobrix-64.json" --log /dev/null \
    > "$work/peer64-$i.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 50); do grep -q listening "$work/peer64-$i.out" && break; sleep 0.1; done
  peer_ports+=("$(awk '{print $2}' "$work/peer64-$i.out")")
done
python3 - "$appliances" 8080 "${peer_ports[@]}" > "$work/capture-config.json" <<'PY'
import json, sys
count, api_port = int(sys.argv[1]), int(sys.argv[2])
ports = [int(p) for p in sys.argv[3:]]
entries = [{"type": "Zelmar veloBrix", "address": "127.0.0.1", "interval": 1,
            "interface": {"type": "REST-API", "config": {"https": False, "port": ports[i % len(ports)], "authType": "Disabled"}}}
           for i in range(count)]
print(json.dumps({"capture": {"interfaces": ["e-a"], "initDuration": 1},
                  "logging": {"standardStreams": {"enabled": True, "severity": "warning"}, "syslog": {"enabled": False}},
                  "api": {"http": {"enabled": True, "port": api_port}},
                  "supervision": {"appliances": entries}}))
PY
(cd "$work" && exec ip netns exec "$a" "$build/quorvane-service" -c capture-config.json -s capture-store.json \
  > capture-service.log 2>&1) &
pids+=($!)
base=http://127.0.0.1:8080/api
for _ in $(seq 100); do
  [ "$(in_a curl -s -o /dev/null -w '%{http_code}' "$base/solo")" = 200 ] && break
  sleep 0.1
done
ip netns exec "$b" python3 "$root/bench/ptp-clocks.py" e-b --clocks "$clocks" --seconds 100000 --counter "$work/sent" &
pids+=($!)
sleep 5
get() { in_a curl -s --max-time "${2:-3}" -u quorvane:vemp "$base/$1"; }
# Every appliance shows its last answer: the listing is large, so it gets its time.
successes() { get supervision 60 | python3 -c 'import json,sys; print(sum(a["queries"]["count"]["success"] for a in json.load(sys.stdin)["appliances"]))'; }
gaps() { { grep 'is uncontinuous' "$work/capture-service.log" || true; } | wc -l; }
ok0=$(successes) gaps0=$(gaps) t0=$(date +%s.%N)
end=$(( $(date +%s) + duration ))
while [ "$(date +%s)" -lt "$end" ]; do
  id=$(get current/packets/-1/id || true)
  [[ $id =~ ^[0-9]+$ ]] && echo "$(date +%s.%N) $id" >> "$work/newest"
  sleep 0.2
done
ok1=$(successes) gaps1=$(gaps) t1=$(date +%s.%N)
stall=$(awk 'NR > 1 && $2 != id { if ($1 - t > worst) worst = $1 - t } $2 != id { t = $1; id = $2 }
             END { printf "%.1f s", worst }' "$work/newest")
echo "capture of $clocks clocks while $appliances appliances answer 64 ports each:" \
  "$(awk -v n=$((ok1 - ok0)) -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }') complete answers/s," \
  "longest stall of the newest packet $stall," \
  "$((gaps1 - gaps0)) sequence gaps"
