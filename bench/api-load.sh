#!/usr/bin/env bash
# Load figure of the REST API while a live capture feeds the model: quorvane-service runs
# in a network namespace of its own and captures one end of a veth pair, while
# bench/ptp-clocks.py plays CLOCKS PTP clocks (Announce, Sync, Follow_Up once a second
# each) into the other end from a second namespace. Once the model holds CLOCKS instances,
# wrk loads /api/info and then /api/current/instances. Printed per route: requests/s, the
# 99th latency percentile, failed requests (socket errors and non-2xx answers), and how the
# capture kept up meanwhile: frames sent and packets that reached the model from the start
# of wrk to 1 s after its end, the longest time the newest packet id stood still (sampled
# every 0.2 s), and the sequence gaps the service logged (frames lost). Last, the longest
# time one GET request held the service locks, which the service logs when it stops.
#   sudo bench/api-load.sh
# Environment: BUILD_DIR (default build), CLOCKS (default 1200), WRK_ARGS (default
# "-t2 -c16 -d10s"), VERBOSE (print wrk's whole output). Needs root (namespaces, packet
# sockets), wrk, curl, python3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-build}")
clocks=${CLOCKS:-1200}
wrk_args=${WRK_ARGS:--t2 -c16 -d10s}

[ "$(id -u)" = 0 ] || { echo "needs root: network namespaces and packet sockets" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }
if [ ! -x "$build/quorvane-service" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target quorvane-service
fi

. "$root/bench/veth-pair.sh" qvload

# Warnings only on the console: an info line per request would measure the log, not the
# API. The file takes info lines for the lock-hold figure logged at the end.
cat >"$work/config.json" <<EOF
{
    "capture": {"interfaces": ["e-a"], "initDuration": 1},
    "logging": {"standardStreams": {"enabled": true, "severity": "warning"}, "syslog": {"enabled": false},
                "file": {"enabled": true, "severity": "info", "filename": "$work/info.log"}},
    "api": {"http": {"enabled": true, "port": $port}}
}
EOF
(cd "$work" && exec ip netns exec "$a" "$build/quorvane-service" -c config.json -s store.json \
  >service.log 2>&1) &
pid=$!

base=http://127.0.0.1:$port/api
for _ in $(seq 100); do
  [ "$(in_a curl -s -o /dev/null -w '%{http_code}' "$base/solo")" = 200 ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.1
done

# wrk needs its minutes: the sender runs until it is stopped.
ip netns exec "$b" python3 "$root/bench/ptp-clocks.py" e-b --clocks "$clocks" --seconds 100000 \
  --counter "$work/sent" &
helper=$!

auth=$(printf '%s' 'quorvane:vemp' | base64)
get() { in_a curl -s -H "Authorization: Basic $auth" "$base/$1"; }
count() { { get "current/$1" | grep -o '"_index"' || true; } | wc -l; }
instances=0
for _ in $(seq 120); do
  instances=$(count instances)
  [ "$instances" -ge "$clocks" ] && break
  sleep 0.5
done
echo "quorvane-service in namespace $a, $clocks clocks playing from $b"
echo "model: $(count scopes) scopes, $(count devices) devices, $instances instances"
[ "$instances" -ge 1000 ] || { echo "fewer than 1000 instances: no figure" >&2; exit 1; }

newest() { in_a curl -s --max-time 3 -H "Authorization: Basic $auth" "$base/current/packets/-1/id"; }
sent() { cat "$work/sent" 2>/dev/null || echo 0; }
gaps() { { grep 'is uncontinuous' "$work/service.log" || true; } | wc -l; }
# Appends "time newest" every 0.2 s, for answers that are a packet id, until $1.stop exists.
sample() {
  while [ ! -e "$1.stop" ]; do
    local id
    id=$(newest || true)
    [[ $id =~ ^[0-9]+$ ]] && echo "$(date +%s.%N) $id" >>"$1"
    sleep 0.2
  done
}

echo "wrk $wrk_args --latency"
printf '%-24s %11s %11s %7s %11s %11s %10s %5s\n' route requests/s 'p99 latency' failed 'frames sent' 'into model' 'max stall' gaps
for route in info current/instances; do
  samples=$work/samples-${route//\//-}
  sent0=$(sent) model0=$(newest) gaps0=$(gaps)
  sample "$samples" &
  sampler=$!
  # shellcheck disable=SC2086  # the options are meant to split
  out=$(in_a wrk $wrk_args --latency -H "Authorization: Basic $auth" "$base/$route")
  sleep 1  # what the capture still owes shows up as a lag below
  touch "$samples.stop"
  wait "$sampler"
  sent1=$(sent) model1=$(newest) gaps1=$(gaps)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  socket=$(awk -F'[ ,]+' '/Socket errors:/ {print $4 + $6 + $8 + $10}' <<<"$out")
  # The longest time between two samples that saw the newest packet change (an upper
  # bound: a slow answer of the sampler's own request counts too).
  stall=$(awk 'NR > 1 && $2 != id { if ($1 - t > worst) worst = $1 - t } $2 != id { t = $1; id = $2 }
               END { printf "%.1fs", worst }' "$samples")
  printf '%-24s %11s %11s %7s %11s %11s %10s %5s\n' "/api/$route" "$rps" "$p99" \
    "$(( ${non2xx:-0} + ${socket:-0} ))" "$((sent1 - sent0))" "$((model1 - model0))" "$stall" "$((gaps1 - gaps0))"
  if [ -n "${VERBOSE:-}" ]; then echo "$out"; fi
done
echo "into model: packet ids, drawn as each packet enters the model under the data lock;"
echo "gaps: sequence-id gaps the service logged, i.e. frames the capture lost"
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=
grep -o 'Longest hold of the service locks by one GET request: .*' "$work/info.log" || echo "no lock-hold figure logged"
other=$({ grep -v 'is uncontinuous\|^No store file\|^Manually set' "$work/service.log" || true; } | head -10)
[ -z "$other" ] || printf 'other service warnings and errors:\n%s\n' "$other"
