#!/usr/bin/env bash
# Whether the API answers through a burst of new clocks, and how long a stop takes after it:
# quorvane-service (memory setting MEMORY) captures one end of a veth pair in a network
# namespace while bench/ptp-clocks-send.c plays RATE frames a second of RATE/3 new clocks
# into the other end for SECONDS; another client asks /api/info once a second (1 s
# time-out) during the burst and for AFTER seconds after it. Per build, printed: the probes
# answered within the second during and after the burst (and how many got 504), the
# slowest answer, frames sent, in the model and counted lost (model + lost against sent),
# the peak RSS, and the seconds SIGTERM took to end the service. Not a test: figures for a
# machine.
#   sudo bench/clock-burst.sh
# Environment: BUILDS (build directories, default "build"), RATE (default 200000), SECONDS
# (default 60), AFTER (default 60), MEMORY (bytes, default 268435456). Needs root
# (namespaces, packet sockets), curl, python3, cc.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
builds=${BUILDS:-build}
rate=${RATE:-200000}
seconds=${SECONDS_PER_RUN:-$(printenv SECONDS || echo 60)}  # bash's own SECONDS counts up
after=${AFTER:-60}
memory=${MEMORY:-268435456}

[ "$(id -u)" = 0 ] || { echo "needs root: network namespaces and packet sockets" >&2; exit 1; }

. "$root/bench/veth-pair.sh" qvburst
cc -O2 -o "$work/send" "$root/bench/ptp-clocks-send.c"
clocks=$(( (rate + 2) / 3 ))

cat >"$work/config.json" <<EOF
{
    "capture": {"interfaces": ["e-a"], "initDuration": 1},
    "memory": {"max": $memory},
    "logging": {"standardStreams": {"enabled": true, "severity": "warning"}, "syslog": {"enabled": false}},
    "api": {"http": {"enabled": true, "port": $port}}
}
EOF
auth=$(printf '%s' 'quorvane:vemp' | base64)
base=http://127.0.0.1:$port/api
count() {
  in_a curl -s --max-time 30 -H "Authorization: Basic $auth" "$base/current/packets/count" |
    python3 -c 'import json,sys; c=json.load(sys.stdin); print(c["total"], c.get("lost", 0))' 2>/dev/null || echo "? ?"
}
# One probe a second until the file stop exists: "<status> <seconds>" per line.
probe() {
  while [ ! -e "$work/stop-probing" ]; do
    started=$(date +%s.%N)
    in_a curl -s -o /dev/null --max-time 1 -H "Authorization: Basic $auth" -w '%{http_code} %{time_total}\n' \
      "$base/info" >>"$work/$1" 2>/dev/null || echo "000 1.000" >>"$work/$1"
    sleep "$(awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN { w = 1 - (n - s); print (w > 0 ? w : 0) }')"
  done
}
summary() {  # answered/asked 504s slowest
  awk '{ n++; if ($1 == 200 && $2 <= 1.0) ok++; if ($1 == 504) g++; if ($2 > m) m = $2 }
       END { printf "%d/%d %d %.2f\n", ok, n, g, m }' "$work/$1"
}

printf '%-14s %8s %12s %12s %6s %9s %9s %9s %6s %9s %9s\n' build frames/s 'probes in' 'probes after' 504s \
  slowest sent 'in model' lost 'RSS MiB' 'SIGTERM s'
for build in $builds; do
  binary=$(realpath "$build")/quorvane-service
  rm -f "$work/store.json" "$work/service.log" "$work/during" "$work/after" "$work/stop-probing"
  (cd "$work" && exec ip netns exec "$a" "$binary" -c config.json -s store.json >service.log 2>&1) &
  pid=$!
  for _ in $(seq 100); do
    [ "$(in_a curl -s -o /dev/null -w '%{http_code}' "$base/solo")" = 200 ] && break
    sleep 0.1
  done
  sleep 1.5  # past initDuration
  service=$pid
  probe during &
  helper=$!
  ip netns exec "$b" "$work/send" e-b "$clocks" "$seconds" "$work/sent" >/dev/null
  touch "$work/stop-probing"
  wait "$helper"
  rm -f "$work/stop-probing"
  probe after &
  helper=$!
  sleep "$after"
  touch "$work/stop-probing"
  wait "$helper"
  helper=
  read -r model lost < <(count)
  rss=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$service/status" 2>/dev/null || echo '?')
  started=$(date +%s.%N)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  stopped=$(awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }')
  sent=$(cat "$work/sent")
  read -r during_ok during_504 during_max < <(summary during)
  read -r after_ok after_504 after_max < <(summary after)
  slowest=$(awk -v a="$during_max" -v b="$after_max" 'BEGIN { printf "%.2f", (a > b ? a : b) }')
  printf '%-14s %8s %12s %12s %6s %9s %9s %9s %6s %9s %9s\n' "$(basename "$(dirname "$(realpath "$build")")")" \
    "$rate" "$during_ok" "$after_ok" "$((during_504 + after_504))" "$slowest" "$sent" "$model" "$lost" "$rss" "$stopped"
  [ "$model" != '?' ] && [ $((model + lost)) != "$sent" ] && echo "    model + lost = $((model + lost)), sent $sent"
  grep -h 'frames lost by the capture\|refused' "$work/service.log" | head -3 | sed 's/^/    /' || true
done
echo "probes: answered 200 within 1 s / asked, once a second; 504s: of all probes; slowest: seconds"
