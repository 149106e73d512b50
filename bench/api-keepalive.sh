#!/usr/bin/env bash
# Kept-alive clients within the per-address bound, two builds of quorvane-service side by
# side: wrk (WRK_ARGS, default "-t4 -c200 -d10s", all from 127.0.0.1) on /api/info over HTTP
# with the service's cores quiet, over HTTP with a busy loop beside the service on each of
# its cores, and over HTTPS (a 4,096-bit key, as quorvane-certgen makes it). The two
# services are loaded in turn, REPS rounds each (default 3). Printed per case and build:
# requests/s and wrk's socket errors (connect, read, write, timeout) and non-2xx replies,
# each round.
#   bench/api-keepalive.sh OLD_BUILD_DIR [NEW_BUILD_DIR (default build)]
# Environment: SERVICE_CPUS (default 2,3), WRK_CPUS (default 4-7), REPS, WRK_ARGS. Needs
# wrk, curl, openssl.
set -euo pipefail
cd "$(dirname "$0")/.."
. "$(pwd)/bench/service-pair.sh" "$@"
openssl req -x509 -newkey rsa:4096 -nodes -subj /CN=localhost -days 2 -keyout "$work/k.pem" -out "$work/c.pem" \
  2>/dev/null

start() {  # start NAME BUILD_DIR: the ports go to $work/NAME.ports, the pid to $work/NAME.pid
  local http https
  http=$(free_port) https=$(free_port)
  mkdir -p "$work/$1"
  cat >"$work/$1/config.json" <<EOC
{"logging": {"standardStreams": {"enabled": true, "severity": "warning"}, "syslog": {"enabled": false},
             "file": {"enabled": false}},
 "api": {"http": {"enabled": true, "port": $http},
         "https": {"enabled": true, "port": $https, "cert": "$work/c.pem", "key": "$work/k.pem"}}}
EOC
  (cd "$work/$1" && exec taskset -c "$service_cpus" "$2/quorvane-service" -c config.json -s store.json \
    </dev/null >out 2>&1) &
  echo $! >"$work/$1.pid"
  echo "$http $https" >"$work/$1.ports"
}
auth="Authorization: Basic $(printf '%s' 'quorvane:vemp' | base64)"
start old "$old"; pids+=("$(cat "$work/old.pid")")
start new "$new"; pids+=("$(cat "$work/new.pid")")
for which in old new; do
  read -r http _ <"$work/$which.ports"
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:$http/api/info")" = 200 ] && break
    sleep 0.1
  done
done
# run URL: "requests/s connect/read/write/timeout non2xx"
run() {
  local out
  # shellcheck disable=SC2086  # the options are meant to split
  out=$(taskset -c "$wrk_cpus" wrk $wrk_args -H "$auth" "$1")
  awk '/^Requests\/sec:/ { rps = $2 }
       /Socket errors:/ { gsub(",", ""); errors = $4 "/" $6 "/" $8 "/" $10 }
       /Non-2xx/ { non2xx = $NF }
       END { printf "%s %s %s\n", rps, (errors ? errors : "0/0/0/0"), (non2xx ? non2xx : 0) }' <<<"$out"
}
echo "old: $old, new: $new; wrk $wrk_args from 127.0.0.1; services on cores $service_cpus, wrk on $wrk_cpus"
echo "per round: requests/s, socket errors connect/read/write/timeout, non-2xx"
for mode in http-quiet http-busy https; do
  if [ "$mode" = http-busy ]; then
    for c in ${service_cpus//,/ }; do
      taskset -c "$c" sh -c 'while :; do :; done' &
      burners+=($!)
    done
  elif [ "$mode" = https ]; then
    for p in "${burners[@]}"; do kill "$p" 2>/dev/null || true; done
    burners=()
  fi
  : >"$work/old.runs"; : >"$work/new.runs"
  for rep in $(seq "$reps"); do
    order="old new"; [ $((rep % 2)) = 0 ] && order="new old"
    for which in $order; do
      read -r http https <"$work/$which.ports"
      url=http://127.0.0.1:$http/api/info
      [ "$mode" = https ] && url=https://127.0.0.1:$https/api/info
      run "$url" >>"$work/$which.runs"
    done
  done
  for which in old new; do
    printf '%-10s %s: %s\n' "$mode" "$which" "$(paste -sd';' "$work/$which.runs" | sed 's/;/; /g')"
  done
done
