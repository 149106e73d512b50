#!/bin/sh
# Figures by hand, not a test: devices, RSS and /api/memory of a quorvane-service binary
# after N spoofed clock identities (one Announce each, from a raw socket in a second
# namespace), at a memory percentage P. Needs root, python3 and curl.
#   tests/model/spoof_figures.sh build/quorvane-service 5000 0.1
set -eu
bin=$(readlink -f "$1"); count=$2; percentage=${3:-0.1}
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
