#!/usr/bin/env bash
# Memory of quorvane-service while a supervised switch answers with hostile headers:
# one appliance at a 1 s interval on a loopback peer (tests/support/appliance-peer.py)
# playing SCENARIO (default: 100,000 header lines of 1,000 bytes, 100 MB per answer).
# Prints the service's peak RSS (VmHWM) over DURATION seconds, whether it still runs,
# and the appliance's last error from GET /api/supervision.
#   bench/switch-headers.sh
#   SCENARIO='{"statusLine": 32768}' bench/switch-headers.sh
# Environment: BUILD_DIR (default build), SCENARIO, DURATION (15). Needs python3 and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-build}")
scenario=${SCENARIO:-'{"headerLines": [100000, 1000]}'}
duration=${DURATION:-15}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo "$scenario" > "$work/scenario.json"
/usr/bin/python3 "$root/tests/support/appliance-peer.py" --fixture "$root/tests/fixtures/supervision/arista-eos.json" \
  --scenario "$work/scenario.json" --log /dev/null > "$work/peer.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/peer.out" && break; sleep 0.1; done
peer_port=$(awk '{print $2}' "$work/peer.out")
api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/config.json" <<EOF
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false}},
 "api": {"http": {"enabled": true, "port": $api_port}},
 "supervision": {"appliances": [{"type": "Arista EOS", "address": "127.0.0.1", "interval": 1,
   "interface": {"type": "JSON-RPC", "config": {"https": false, "port": $peer_port, "authType": "Disabled"}}}]}}
EOF
"$build/quorvane-service" -c "$work/config.json" > "$work/service.out" 2>&1 &
service=$!
pids+=($service)
peak=0
end=$(( $(date +%s) + duration ))
while [ "$(date +%s)" -lt "$end" ] && kill -0 "$service" 2>/dev/null; do
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$service/status" 2>/dev/null || echo 0)
  [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
  sleep 0.2
done
if kill -0 "$service" 2>/dev/null; then
  state="running"
  error=$(curl -s --max-time 5 -u quorvane:vemp "http://127.0.0.1:$api_port/api/supervision" |
    python3 -c 'import json,sys; a=json.load(sys.stdin)["appliances"][0]; print(a["lastError"], "/ updates", a["queries"]["count"]["total"])' \
    2>/dev/null || echo "?")
else
  wait "$service" && code=0 || code=$?
  state="ended (exit status $code)"
  error="-"
fi
echo "scenario $scenario: peak RSS $((peak / 1024)) MiB over ${duration} s; service $state; last error: $error"
