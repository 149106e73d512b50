#!/bin/sh
# Figures of the service under hostile clients, measured against a built quorvane-service:
#   tests/api/hostile_figures.sh BUILD_DIR [HTTP_PORT HTTPS_PORT]
# /api/info latency under 40 trickled uploads without credentials, peak RSS under 32
# parallel 63 MiB POSTs without credentials, HTTPS latency behind 1,000 stalled handshakes,
# how long SIGTERM takes during 40 trickled uploads, /api/info under slow log-ins and idle
# keep-alive connections (from one address and from 64), and wrk's requests/s on one and on
# 200 kept-alive connections. Not a test: it prints.
set -eu
build=$1
http=${2:-18080}
https=${3:-18443}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill -9 $pid 2>/dev/null || true; rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout "$work/k.pem" -out "$work/c.pem" 2>/dev/null
hash=$(printf secret | openssl dgst -sha256 -binary | base64)
cat > "$work/config.json" <<END
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false}},
 "api": {"http": {"enabled": true, "port": $http},
         "https": {"enabled": true, "port": $https, "cert": "$work/c.pem", "key": "$work/k.pem"},
         "fileServer": {"enabled": true, "directory": "$work/files"}},
 "users": [{"username": "admin", "password": "$hash", "writeAccess": true}]}
END
auth="Basic $(printf admin:secret | base64)"
start() {
    "$build/quorvane-service" -c "$work/config.json" -s "$work/store.json" </dev/null >/dev/null 2>&1 &
    pid=$!
    sleep 2
}
start
echo "40 trickled uploads without credentials, /api/info once a second for 20 s:"
PROBE_AUTH="$auth" timeout 120 python3 "$here/hostile_bodies.py" trickle "$http" 40 "" 20 || true
if [ "${FLOOD:-1}" = 1 ]; then  # FLOOD=0 skips it: an unguarded build may take gigabytes
    echo "32 parallel 63 MiB POSTs without credentials:"
    timeout 300 python3 "$here/hostile_bodies.py" flood "$http" 32 63 "$pid" || true
fi
echo "HTTPS behind 1000 silent connections:"
timeout 300 python3 "$here/hostile_bodies.py" stalled "$https" 1000 silent "-H 'Authorization: $auth'" || true
echo "HTTPS behind 1000 connections stalled inside their hello:"
timeout 300 python3 "$here/hostile_bodies.py" stalled "$https" 1000 partial "-H 'Authorization: $auth'" || true
for n in 32 128; do for a in 1 64; do
    echo "$n slow log-ins (512 KiB declared, 16 KiB every 2 s) from $a addresses:"
    LOGIN_LENGTH=524288 LOGIN_CHUNK=16384 timeout 300 python3 "$here/idle_attackers.py" "$http" slow-login $n $a "$auth" 1 || true
done; done
for n in 64 128; do for a in 1 64; do
    echo "$n idle keep-alive connections from $a addresses:"
    timeout 300 python3 "$here/idle_attackers.py" "$http" keep-alive $n $a "$auth" 1 || true
done; done
for c in "-t1 -c1" "-t4 -c200"; do
    echo "wrk $c on /api/info:"
    wrk $c -d10s -H "Authorization: $auth" "http://127.0.0.1:$http/api/info" | grep -E 'Requests/sec|errors' || true
done
echo "SIGTERM 3 s into 40 trickled uploads without credentials:"
(timeout 200 python3 "$here/hostile_bodies.py" trickle "$http" 40 "" 120 >/dev/null 2>&1 &)
sleep 3
t0=$(date +%s.%N)
kill -TERM "$pid"
wait "$pid" || true
echo "{\"secondsToExit\": $(echo "$(date +%s.%N) - $t0" | bc)}"
