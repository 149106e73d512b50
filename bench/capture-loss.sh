#!/usr/bin/env bash
# How far a live capture keeps pace with the wire, beside tcpdump on the same link:
# quorvane-service and tcpdump (-B 32768 -w /dev/null) capture one end of a veth pair in a
# network namespace, while bench/ptp-clocks-send.c (bench/ptp-clocks.py in C, with
# sendmmsg) plays CLOCKS PTP clocks (Announce, Sync, Follow_Up once a second each) into the
# other end for SECONDS. Per rate and per build, printed: frames sent, the veth's received
# frames, tcpdump's captured and dropped frames, the packets in the model 2 s after the end
# (its share of the frames sent), the frames the service counted as lost, the sequence gaps
# it logged, and its CPU time per frame in the model. Not a test: figures for a machine.
#   sudo bench/capture-loss.sh
# Environment: BUILDS (build directories to compare, default "build"), RATES (frames a
# second, default "12000 48000 100000 200000"), SECONDS (default 10), WARMUP (seconds the
# clocks play first, and then on until the model has taken in what they sent, so that the
# figures are of known clocks; default 0: every clock is new when the count starts). Needs root
# (namespaces, packet sockets), tcpdump, curl, python3, cc.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
builds=${BUILDS:-build}
rates=${RATES:-12000 48000 100000 200000}
seconds=${SECONDS_PER_RUN:-$(printenv SECONDS || echo 10)}  # bash's own SECONDS counts up
warmup=${WARMUP:-0}

[ "$(id -u)" = 0 ] || { echo "needs root: network namespaces and packet sockets" >&2; exit 1; }
command -v tcpdump >/dev/null || { echo "tcpdump is missing" >&2; exit 1; }

. "$root/bench/veth-pair.sh" qvloss
cc -O2 -o "$work/send" "$root/bench/ptp-clocks-send.c"
rx() { in_a cat /sys/class/net/e-a/statistics/rx_packets; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # clock ticks
hz=$(getconf CLK_TCK)

cat >"$work/config.json" <<EOF
{
    "capture": {"interfaces": ["e-a"], "initDuration": 1},
    "logging": {"standardStreams": {"enabled": true, "severity": "warning"}, "syslog": {"enabled": false}},
    "api": {"http": {"enabled": true, "port": $port}}
}
EOF
auth=$(printf '%s' 'quorvane:vemp' | base64)
base=http://127.0.0.1:$port/api
count() {
  in_a curl -s --max-time 20 -H "Authorization: Basic $auth" "$base/current/packets/count" |
    python3 -c 'import json,sys; c=json.load(sys.stdin); print(c["total"], c.get("lost", "-"))' 2>/dev/null || echo "? ?"
}

printf '%-14s %8s %9s %9s %9s %8s %9s %6s %8s %7s %7s\n' build frames/s sent 'veth rx' tcpdump 'tcpdump' \
  'in model' share lost gaps 'us/frm'
printf '%-14s %8s %9s %9s %9s %8s %9s %6s %8s %7s %7s\n' '' '' '' '' captured dropped '' '' '' '' CPU
for rate in $rates; do
  clocks=$(( (rate + 2) / 3 ))
  for build in $builds; do
    binary=$(realpath "$build")/quorvane-service
    rm -f "$work/store.json" "$work/service.log"
    (cd "$work" && exec ip netns exec "$a" "$binary" -c config.json -s store.json >service.log 2>&1) &
    pid=$!
    for _ in $(seq 100); do
      [ "$(in_a curl -s -o /dev/null -w '%{http_code}' "$base/solo")" = 200 ] && break
      sleep 0.1
    done
    sleep 1.5  # past initDuration
    first=0  # sequence id of the measured run's first round
    if [ "$warmup" -gt 0 ]; then
      # The clocks play on, a second at a time, until the model has taken in all they sent:
      # silent for their time-out, they would age and come back in the measured window.
      ip netns exec "$b" "$work/send" e-b "$clocks" "$warmup" "$work/sent" >/dev/null
      played=$(cat "$work/sent")
      first=$warmup
      for _ in $(seq 120); do
        read -r now lostnow < <(count)
        [[ $now =~ ^[0-9]+$ && $lostnow =~ ^[0-9]+$ ]] && [ $((now + lostnow)) -ge "$played" ] && break
        ip netns exec "$b" "$work/send" e-b "$clocks" 1 "$work/sent" "$first" >/dev/null
        played=$((played + $(cat "$work/sent")))
        first=$((first + 1))
      done
    fi
    ip netns exec "$a" tcpdump -i e-a -B 32768 -w /dev/null >"$work/tcpdump.log" 2>&1 &
    helper=$!
    sleep 1
    rx0=$(rx)
    read -r model0 _ < <(count)
    cpu0=$(cpu "$pid")
    ip netns exec "$b" "$work/send" e-b "$clocks" "$seconds" "$work/sent" "$first" >/dev/null
    sleep 2
    read -r model1 lost < <(count)
    cpu1=$(cpu "$pid")
    rx1=$(rx)
    kill -INT "$helper"
    wait "$helper" 2>/dev/null || true
    helper=
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    sent=$(cat "$work/sent")
    captured=$(awk '/packets captured/ {print $1}' "$work/tcpdump.log")
    dropped=$(awk '/dropped by kernel/ {print $1}' "$work/tcpdump.log")
    gaps=$({ grep -c 'is uncontinuous' "$work/service.log" || true; })
    inmodel='?'
    [[ $model0 =~ ^[0-9]+$ && $model1 =~ ^[0-9]+$ ]] && inmodel=$((model1 - model0))
    share=$(awk -v m="$inmodel" -v s="$sent" 'BEGIN { printf "%.3f", s && m != "?" ? m / s : 0 }')
    perframe=$(awk -v c=$((cpu1 - cpu0)) -v h="$hz" -v m="$inmodel" 'BEGIN { printf "%.1f", m && m != "?" ? c / h / m * 1e6 : 0 }')
    printf '%-14s %8s %9s %9s %9s %8s %9s %6s %8s %7s %7s\n' "$(basename "$(dirname "$(realpath "$build")")")" "$rate" "$sent" \
      "$((rx1 - rx0))" "$captured" "$dropped" "$inmodel" "$share" "$lost" "$gaps" "$perframe"
    grep -h 'frames lost by the capture' "$work/service.log" | head -3 | sed 's/^/    /' || true
  done
done
echo "share: packets in the model / frames sent; lost: frames the service counted as lost"
echo "(ring, interface and hand-over; '-' when the build does not count them); gaps: sequence"
echo "gaps it logged; CPU: the service's user and system time over the run per frame in the model"
