#!/bin/sh
# Figures by hand, not a test: how long after its kill a returning grandmaster is replaced,
# as a quorvane-service binary logs it. gm1 (ptp4l, priority1 100) leads with a slave; s
# (priority1 60) runs LIFE s, is killed, starts again GAP s after the kill, runs LIFE s and
# is killed again. Prints the kill-to-changeover time after each kill (announces every 2 s, so
# 10 s after the last one is the time-out). Needs root and ptp4l; several runs may go side
# by side (their namespaces carry the script's PID).
#   tests/model/comeback_figures.sh BINARY GAP [MANAGEMENT_INTERVAL (0: off)] [LIFE]
#   tests/model/comeback_figures.sh build/quorvane-service 600 2
set -eu
bin=$(readlink -f "$1"); gap=$2; management=${3:-0}; life=${4:-20}
tag=qvcb$$; dir=$(mktemp -d); pids=
cleanup() {
    set +e
    for pid in $pids; do kill -9 "$pid" 2>/dev/null; done
    for ns in br g s c; do ip netns del "$tag$ns" 2>/dev/null; done
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
ip netns add "${tag}br"
ip -n "${tag}br" link add br0 type bridge
ip -n "${tag}br" link set lo up
for clock in g:100:0:0a s:60:0:0b c:255:1:0c; do
    IFS=: read -r name priority slave mac <<EOF
$clock
EOF
    ip netns add "$tag$name"
    ip link add "e-$name" netns "$tag$name" address "02:51:00:00:04:$mac" type veth peer name "p-$name" netns "${tag}br"
    ip -n "${tag}br" link set "p-$name" master br0 up
    ip -n "$tag$name" link set "e-$name" up
    printf '[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval -2\nlogAnnounceInterval 1\nlogMinDelayReqInterval -2\nannounceReceiptTimeout 3\npriority1 %s\nslaveOnly %s\nuds_address /run/%s\n' \
        "$priority" "$slave" "$tag$name" >"$dir/$name.cfg"
done
ip -n "${tag}br" link set br0 up
enabled=false; [ "$management" -gt 0 ] && enabled=true
interval=$management; [ "$interval" -gt 0 ] || interval=30
cat >"$dir/config.json" <<JSON
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
             "file": {"enabled": true, "severity": "info", "filename": "$dir/log"}},
 "api": {"http": {"enabled": false}},
 "capture": {"interfaces": [{"name": "br0", "management": {"enabled": $enabled, "interval": $interval}}],
             "initDuration": 0}}
JSON
start() {
    ip netns exec "$tag$1" ptp4l -i "e-$1" -S -2 -f "$dir/$1.cfg" >/dev/null 2>&1 &
    last=$!; pids="$pids $last"
}
changeovers() { grep -c 'info: Grandmaster in scope ' "$dir/log" 2>/dev/null || true; }
await_changeover() {
    for i in $(seq 4500); do [ "$(changeovers)" -gt "$1" ] && return 0; sleep 0.2; done
    echo "no changeover within 15 min" >&2; return 1
}
# Starts s and lets it lead for LIFE s, kills it and prints the time to the changeover.
one_life() {
    before=$(changeovers); start s; await_changeover "$before"
    sleep "$life"
    before=$(changeovers); kill -9 "$last"; t0=$(date +%s%N); killed=$(date +%s)
    await_changeover "$before"
    echo "$1: changeover $(( ($(date +%s%N) - t0) / 1000000 )) ms after the kill"
}
start g; start c
ip netns exec "${tag}br" "$bin" -c "$dir/config.json" -s "$dir/store.json" </dev/null >/dev/null 2>&1 &
pids="$pids $!"
# gm1 sends only as Master: once heard, it is the scope's grandmaster.
for i in $(seq 300); do grep -q '(025100fffe00040a) detected' "$dir/log" 2>/dev/null && break; sleep 0.2; done
one_life "first life"
while [ "$(date +%s)" -lt $((killed + gap)) ]; do sleep 0.2; done
one_life "second life, ${gap} s later (management $([ "$management" -gt 0 ] && echo "every $management s" || echo off))"
