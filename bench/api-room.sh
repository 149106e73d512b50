#!/usr/bin/env bash
# /api/info throughput and CPU per request of two builds of quorvane-service side by side:
# wrk (WRK_ARGS, default "-t4 -c200 -d10s") from 1, 16 and 64 loopback addresses, the two
# services loaded in turn, REPS rounds each (default 3), first on quiet cores and then with
# a busy loop beside each service on its cores. Printed per case: requests/s and CPU
# microseconds per request of each build (medians of the rounds) and the ratio of the
# second to the first.
#   bench/api-room.sh OLD_BUILD_DIR [NEW_BUILD_DIR (default build)]
# Environment: SERVICE_CPUS (default 2,3), WRK_CPUS (default 4-7), REPS, WRK_ARGS.
# Needs wrk, curl, a C compiler (bench/source-spread.c spreads wrk's connections over
# source addresses).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. "$root/bench/service-pair.sh" "$@"
cc -shared -fPIC -O2 -o "$work/spread.so" "$root/bench/source-spread.c" -ldl

start() {  # start NAME BUILD_DIR: prints the port; the pid goes to $work/NAME.pid
  local port; port=$(free_port)
  mkdir -p "$work/$1"
  cat >"$work/$1/config.json" <<EOC
{"logging": {"standardStreams": {"enabled": true, "severity": "warning"}, "syslog": {"enabled": false},
             "file": {"enabled": false}},
 "api": {"http": {"enabled": true, "port": $port}}}
EOC
  (cd "$work/$1" && exec taskset -c "$service_cpus" "$2/quorvane-service" -c config.json -s store.json \
    </dev/null >out 2>&1) &
  echo $! >"$work/$1.pid"
  echo "$port"
}
auth="Authorization: Basic $(printf '%s' 'quorvane:vemp' | base64)"
port_old=$(start old "$old"); pids+=("$(cat "$work/old.pid")")
port_new=$(start new "$new"); pids+=("$(cat "$work/new.pid")")
for port in "$port_old" "$port_new"; do
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:$port/api/info")" = 200 ] && break
    sleep 0.1
  done
done
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # clock ticks
ticks=$(getconf CLK_TCK)
# run PORT PID SOURCES: "requests/s cpu-us-per-request"
run() {
  local before after out rps requests
  before=$(cpu "$2")
  # shellcheck disable=SC2086  # the options are meant to split
  out=$(QV_SOURCES=$3 LD_PRELOAD="$work/spread.so" taskset -c "$wrk_cpus" wrk $wrk_args -H "$auth" \
    "http://127.0.0.1:$1/api/info")
  after=$(cpu "$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v hz="$ticks" \
    'BEGIN { printf "%s %.1f\n", r, (n > 0 ? t * 1e6 / hz / n : 0) }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "old: $old, new: $new; wrk $wrk_args; services on cores $service_cpus, wrk on $wrk_cpus; $reps rounds"
printf '%-6s %9s %12s %12s %10s %10s %7s\n' cores sources 'old req/s' 'new req/s' 'old us/req' 'new us/req' ratio
for mode in quiet busy; do
  if [ "$mode" = busy ]; then
    for c in ${service_cpus//,/ }; do
      taskset -c "$c" sh -c 'while :; do :; done' &
      burners+=($!)
    done
  fi
  for sources in 1 16 64; do
    : >"$work/old.runs"; : >"$work/new.runs"
    for rep in $(seq "$reps"); do
      order="old new"; [ $((rep % 2)) = 0 ] && order="new old"
      for which in $order; do
        port_var=port_$which
        run "${!port_var}" "$(cat "$work/$which.pid")" "$sources" >>"$work/$which.runs"
      done
    done
    o_rps=$(cut -d' ' -f1 "$work/old.runs" | median); n_rps=$(cut -d' ' -f1 "$work/new.runs" | median)
    o_cpu=$(cut -d' ' -f2 "$work/old.runs" | median); n_cpu=$(cut -d' ' -f2 "$work/new.runs" | median)
    printf '%-6s %9s %12s %12s %10s %10s %7.2f\n' "$mode" "$sources" "$o_rps" "$n_rps" "$o_cpu" "$n_cpu" \
      "$(awk -v a="$n_rps" -v b="$o_rps" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  done
done
