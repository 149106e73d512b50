#!/usr/bin/env bash
# Load figure of the REST API: starts quorvane-service on a free port with a generated
# configuration that imports a capture file, then runs wrk against /api/info and
# /api/current/instances and prints requests/s, the 99th latency percentile and errors.
#   bench/api-load.sh [capture.pcap]    (default: examples/ptp-demo.pcap)
# Environment: BUILD_DIR (default build), WRK_ARGS (default "-t2 -c16 -d10s").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
capture=$(realpath "${1:-examples/ptp-demo.pcap}")
wrk_args=${WRK_ARGS:--t2 -c16 -d10s}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }
[ -f "$capture" ] || { echo "No capture file $capture" >&2; exit 1; }
if [ ! -x "$build/quorvane-service" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target quorvane-service
fi

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$((20000 + RANDOM % 30000))
until port_free "$port"; do port=$((20000 + RANDOM % 30000)); done

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Warnings only: an info line per request would measure the console, not the API.
cat >"$work/config.json" <<EOF
{
    "capture": {"file": "$capture"},
    "logging": {"standardStreams": {"enabled": true, "severity": "warning"}},
    "api": {"http": {"enabled": true, "port": $port}}
}
EOF
(cd "$work" && exec "$root/$build/quorvane-service" -c config.json >service.log 2>&1) &
pid=$!

base=http://127.0.0.1:$port/api
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/solo")" = 200 ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.1
done
sleep 1  # let the import finish before counting

auth=$(printf '%s' 'quorvane:vemp' | base64)
count() { curl -s -H "Authorization: Basic $auth" "$base/current/$1" | grep -o '"_index"' | wc -l; }
echo "quorvane-service on port $port, capture $(basename "$capture")"
echo "model: $(count scopes) scopes, $(count devices) devices, $(count instances) instances"
echo "wrk $wrk_args --latency"
printf '%-24s %12s %12s %10s\n' route requests/s 'p99 latency' errors
for route in info current/instances; do
  # shellcheck disable=SC2086  # the options are meant to split
  out=$(wrk $wrk_args --latency -H "Authorization: Basic $auth" "$base/$route")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  socket=$(awk -F'[ ,]+' '/Socket errors:/ {print $4 + $6 + $8 + $10}' <<<"$out")
  printf '%-24s %12s %12s %10s\n' "/api/$route" "$rps" "$p99" "$(( ${non2xx:-0} + ${socket:-0} ))"
done
if grep -q . "$work/service.log"; then
  echo "service warnings and errors:"
  grep -v '^No store file\|^Manually set' "$work/service.log" | head -20 || true
fi
