#!/bin/sh
# Figures by hand, not a test: devices, RSS and /api/memory of a quorvane-service binary
# after N spoofed clock identities (one Announce each, from a raw socket in a second
# namespace), at a memory percentage P. Needs root, python3 and curl.
#   tests/model/spoof_figures.sh build/quorvane-service 5000 0.1
# With S seconds as a fourth argument, the spoofing then goes on for that long with new
# identities, once the first ones have gone quiet, and the log lines of that time are
# counted per minute.
#   tests/model/spoof_figures.sh build/quorvane-service 5000 0.1 60
set -eu
bin=$(readlink -f "$1"); count=$2; percentage=${3:-0.1}; seconds=${4:-0}
here=$(dirname "$(readlink -f "$0")")
tag=qvsf$$; a=${tag}a; b=${tag}b; dir=$(mktemp -d); pid=
cleanup() {
    set +e
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && sleep 2
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    ip netns del "$a" 2>/dev/null; ip netns del "$b" 2>/dev/null; rm -rf "$dir"
}
trap cleanup EXIT INT TERM
ip netns add "$a"; ip netns add "$b"
ip -n "$a" link set lo up
ip -n "$a" link add qm0 type veth peer name qm1 netns "$b"
ip -n "$a" link set qm0 up; ip -n "$b" link set qm1 up
cat >"$dir/config.json" <<JSON
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
             "file": {"enabled": true, "severity": "info", "filename": "$dir/log"}},
 "api": {"http": {"enabled": true, "port": 18452}},
 "memory": {"percentage": $percentage, "chunkSize": 262144},
 "capture": {"interfaces": ["qm0"], "initDuration": 0}}
JSON
# The sender of the live test.
sed -n '/^const char\* senderScript = R"PY(/,/^)PY";/p' "$here/SpoofedInstances_netns.cpp" | sed '1d;$d' >"$dir/send.py"
api() { ip netns exec "$a" curl -s -m 30 -u quorvane:vemp "http://127.0.0.1:18452/api/$1"; }
ip netns exec "$a" "$bin" -c "$dir/config.json" -s "$dir/store.json" </dev/null >"$dir/out" 2>&1 &
pid=$!
for i in $(seq 100); do api info >/dev/null 2>&1 && break; sleep 0.2; done
rss() { awk '/VmRSS/ {print int($2 / 1024) " MiB"}' /proc/$pid/status; }
echo "RSS at start: $(rss)"
ip netns exec "$b" python3 "$dir/send.py" qm1 "$count"
# Until the device count stops growing.
last=-1
for i in $(seq 120); do
    sleep 2
    index=$(api 'current/devices/-1' 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin).get("_index", -1) + 1)' 2>/dev/null || echo "?")
    [ "$index" = "$last" ] && break
    last=$index
done
echo "devices: $last"
echo "RSS: $(rss)"
echo "/api/memory: $(api memory)"
echo "device lines in the log: $(grep -c 'New PTP device' "$dir/log" || true)"
echo "refusal lines: $(grep -c 'are refused' "$dir/log" || true)"
[ "$seconds" -gt 0 ] || exit 0
# Quiet ports make room one at a time while new clocks are refused.
sleep 10
mark=$(wc -c <"$dir/log")
start=$(date +%s); round=0
while [ $(( $(date +%s) - start )) -lt "$seconds" ]; do
    ip netns exec "$b" python3 "$dir/send.py" qm1 "$count" 1 -3 0e0f10 "$round" >/dev/null
    round=$((round + 1))
done
elapsed=$(( $(date +%s) - start ))
tail -c +"$((mark + 1))" "$dir/log" >"$dir/spoofing"
perMinute() { echo $(( $1 * 60 / elapsed )); }
# Lines that say what, and those a summary of the flood limit tells under the kind's name.
told() { awk -v what="$1" -v kind="$2" 'index($0, what) { n++ } index($0, kind) && match($0, /[0-9]+ similar lines suppressed/) { n += substr($0, RSTART, RLENGTH) + 0 } END { print n + 0 }' "$dir/spoofing"; }
echo "spoofing for $elapsed s, per minute:"
echo "  refusal lines: $(perMinute "$(grep -c 'are refused' "$dir/spoofing" || true)")"
for pair in "New PTP instance running|New Instance Detected" " state changed from |Port State Changed" \
            "New PTP device|New Device Detected"; do
    what=${pair%|*}; kind=${pair#*|}
    echo "  '$what': $(perMinute "$(grep -c "$what" "$dir/spoofing" || true)") written, $(perMinute "$(told "$what" "$kind")") in all"
done
