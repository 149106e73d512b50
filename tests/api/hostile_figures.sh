#!/bin/sh
# Figures of the service under hostile clients, measured against a built quorvane-service:
#   tests/api/hostile_figures.sh BUILD_DIR [SECTION...]
# Sections (all when none is named):
#   uploads      /api/info latency under 40 trickled uploads without credentials, peak RSS
#                under 32 parallel 63 MiB POSTs without credentials (FLOOD=0 skips these)
#   stalled      HTTPS latency behind 1,000 silent or stalled handshakes
#   idle         /api/info under slow log-ins and idle keep-alive connections
#   wrk          wrk's requests/s on one and on 200 kept-alive connections, over HTTP and
#                over HTTPS (with its time-outs)
#   hellos       authorised HTTPS and HTTP latency under 2,048 connections from 64 addresses,
#                each sending a ClientHello and waiting for the close, again and again
#   refused      /api/info under trickled refused bodies (60000 bytes declared, or chunked,
#                one byte every 8 ms, connecting again after each close), 256 connections
#                from one address and 512 from 64, from four attacking processes
#   heads        peak RSS under 4,200 connections each holding 63 KiB of an unfinished head
#   descriptors  (root) the service under a file limit of 1,024 capturing on a veth link,
#                HTTP and HTTPS flooded by 2,000 silent connections each from 64 addresses,
#                a UDP syslog notifier on deviceDetected: authorised latency, then 20 new
#                clocks announced: notifications received and their log lines
#   sigterm      how long SIGTERM takes during 40 trickled uploads, and during 128 clients
#                that never read a web file
#   unread       /api/info under 64 and 128 clients that never read /js/app.js, with a 2 KiB
#                window and 1,400-byte segments, from 8 addresses; and under 128 authorised
#                clients of one address that never read /api/current of 3,000 clocks
#   bound        file limit 1,024: 820 and 1,200 complete requests whose replies go unread,
#                from 200 or 4 addresses, beside a newcomer whose head comes in two parts
#                0.2 s apart: answered, and the most descriptors in use
#   ties         900 silent connections from 2,000 addresses (file limit 1,024), and 4,400
#                from 6,000 (the default bound), reconnecting: split heads 1 s apart from
#                127.9.9.9 (above every attacker's address), from 127.0.0.1, and over HTTPS
#                from 127.9.9.8
#   frames       replies to one head that the library would read as several requests, over
#                HTTP and HTTPS
#   headfloods   /api/info under reconnecting 63 KiB heads, 2 x 1,000 from 64 addresses and
#                4 x 1,000 from 128
#   manyhellos   HTTPS /api/info under ClientHellos from 4,000 addresses, each waiting for the
#                close and then connecting again
#   puts         authorised PUTs of 3 MB at 1 MB/s (asking with Expect: 100-continue and not)
#                and of 1.5 MB at 300 kB/s, beside 240 heads of 63 KiB from 48 addresses
#   writers      80 authorised PUTs of 4 MB at once, two from each of 40 addresses: statuses
#                and the service's RSS at its peak (VmHWM)
#   newcomers    file limits 272 and 64, 2,000 silent connections from 1,000 addresses to both
#                listeners, reconnecting: newcomers whose first bytes come 0, 2, 10 and 100 ms
#                after the connect, over HTTP and HTTPS
# The HTTPS key has 4,096 bits, as quorvane-certgen makes it. Ports: $HTTP_PORT (18080) and
# $HTTPS_PORT (18443). Not a test: it prints.
set -eu
build=$(cd "$1" && pwd)
shift
sections=${*:-"uploads stalled idle wrk hellos refused heads unread bound ties frames headfloods manyhellos puts writers descriptors newcomers sigterm"}
http=${HTTP_PORT:-18080}
https=${HTTPS_PORT:-18443}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
helpers=  # background processes of the script
ns=qvfig$$
trap 'kill -9 $pid $helpers 2>/dev/null || true; ip netns del $ns-s 2>/dev/null; ip netns del $ns-c 2>/dev/null; rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:4096 -nodes -subj /CN=localhost -days 2 -keyout "$work/k.pem" -out "$work/c.pem" 2>/dev/null
hash=$(printf secret | openssl dgst -sha256 -binary | base64)
auth="Basic $(printf admin:secret | base64)"
config() {  # file, extra sections
    cat > "$1" <<END
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
             "file": {"enabled": true, "severity": "info", "filename": "$work/service.log"}},
 "api": {"http": {"enabled": true, "port": $http},
         "https": {"enabled": true, "port": $https, "cert": "$work/c.pem", "key": "$work/k.pem"},
         "fileServer": {"enabled": true, "directory": "$work/files"}},
 "users": [{"username": "admin", "password": "$hash", "writeAccess": true}]$2}
END
}
config "$work/config.json" ""
start() {  # [config file] [launcher]
    rm -f "$work/store.json"
    ${2:-} "$build/quorvane-service" -c "${1:-$work/config.json}" -s "$work/store.json" </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$http/" && break; sleep 0.1; done
}
restart() {  # [config file] [launcher]
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    start "$@"
}
flood() { timeout 600 python3 "$here/connection_floods.py" --auth "$auth" "$@"; }
# Answered count, p50, p90 and worst seconds of the probes in a connection_floods.py result,
# per URL, and the most descriptors when the flood counted them.
summary() {
    python3 -c '
import json, sys
r = json.load(sys.stdin)
for what in dict.fromkeys(p[0] for p in r["probes"]):
    ps = [p for p in r["probes"] if p[0] == what]
    s = sorted(p[2] for p in ps)
    print("  %s: %d of %d answered 200, p50 %.3f s, p90 %.3f s, worst %.3f s" % (what, sum(p[1] == 200 for p in ps),
          len(ps), s[len(s) // 2], s[min(len(s) - 1, len(s) * 9 // 10)], s[-1]))
a = r["attack"]
print("  attack: %d connections, %d server replies in %.1f s" % (a["connects"], a["replies"], a["seconds"]))
if "descriptors" in r:
    print("  most descriptors in use: %d" % r["descriptors"])'
}
rss() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
wants() { case " $sections " in *" $1 "*) return 0;; esac; return 1; }

start
if wants uploads; then
    echo "40 trickled uploads without credentials, /api/info once a second for 20 s:"
    PROBE_AUTH="$auth" timeout 120 python3 "$here/hostile_bodies.py" trickle "$http" 40 "" 20 || true
    if [ "${FLOOD:-1}" = 1 ]; then  # an unguarded build may take gigabytes
        echo "32 parallel 63 MiB POSTs without credentials:"
        timeout 300 python3 "$here/hostile_bodies.py" flood "$http" 32 63 "$pid" || true
    fi
fi
if wants stalled; then
    echo "HTTPS behind 1000 silent connections:"
    timeout 300 python3 "$here/hostile_bodies.py" stalled "$https" 1000 silent "-H 'Authorization: $auth'" || true
    echo "HTTPS behind 1000 connections stalled inside their hello:"
    timeout 300 python3 "$here/hostile_bodies.py" stalled "$https" 1000 partial "-H 'Authorization: $auth'" || true
fi
if wants idle; then
    for n in 32 128; do for a in 1 64; do
        echo "$n slow log-ins (512 KiB declared, 16 KiB every 2 s) from $a addresses:"
        LOGIN_LENGTH=524288 LOGIN_CHUNK=16384 timeout 300 python3 "$here/idle_attackers.py" "$http" slow-login $n $a "$auth" 1 || true
    done; done
    for n in 64 128; do for a in 1 64; do
        echo "$n idle keep-alive connections from $a addresses:"
        timeout 300 python3 "$here/idle_attackers.py" "$http" keep-alive $n $a "$auth" 1 || true
    done; done
fi
if wants wrk; then
    for url in "http://127.0.0.1:$http/api/info" "https://127.0.0.1:$https/api/info"; do
        for c in "-t1 -c1" "-t4 -c200"; do
            echo "wrk $c on $url:"
            wrk $c -d10s -H "Authorization: $auth" "$url" | grep -E 'Requests/sec|errors' || true
        done
    done
fi
if wants hellos; then
    echo "2048 connections from 64 addresses, each a ClientHello then waiting for the close, again:"
    timeout 600 python3 "$here/connection_floods.py" --kind hello --hold --port "$https" --count 2048 --addresses 64 \
        --settle 8 --rounds 10 --auth "$auth" --probe "https://127.0.0.1:$https/api/info" \
        --probe "http://127.0.0.1:$http/api/info" | summary || true
fi
if wants refused; then
    for kind in refused-length refused-chunked; do for spec in "256 1" "512 64"; do
        set -- $spec
        echo "$1 trickled refused bodies ($kind) from $2 addresses, /api/info 20 times:"
        attackers=
        for _ in 1 2 3; do
            HOLD_SECONDS=60 timeout 120 python3 "$here/idle_attackers.py" "$http" $kind $(($1 / 4)) $2 "" 0 >/dev/null 2>&1 &
            attackers="$attackers $!"
        done
        helpers="$helpers $attackers"
        sleep 1
        timeout 300 python3 "$here/idle_attackers.py" "$http" $kind $(($1 / 4)) $2 "$auth" 20 | python3 -c '
import json, sys
r = json.load(sys.stdin)
s = sorted(r["seconds"])
print("  %d of %d answered 200, p90 %.3f s, worst %.3f s" % (r["statuses"].count(200), len(s), s[len(s) * 9 // 10], s[-1]))' || true
        kill $attackers 2>/dev/null || true
        sleep 1
    done; done
fi
if wants heads; then
    echo "4200 connections each sending 72 KiB of a header section that never ends, for 20 s:"
    # A fresh service: what earlier sections left allocated is not in the figure.
    kill "$pid"
    wait "$pid" || true
    start
    before=$(rss "$pid")
    timeout 120 python3 "$here/connection_floods.py" --kind heads --port "$http" --count 4200 --addresses 64 --rate 2000 \
        --seconds 20 >/dev/null 2>&1 &
    peak=$before
    for _ in $(seq 80); do
        now=$(rss "$pid")
        peak=$(echo "if ($now > $peak) $now else $peak" | bc)
        sleep 0.25
    done
    wait $! || true
    echo "  RSS $before MB before, $peak MB peak, $(rss "$pid") MB after"
fi
if wants unread; then
    for n in 64 128; do
        echo "$n clients that never read /js/app.js (2 KiB window, 1,400-byte segments) from 8 addresses:"
        flood --kind unread --port "$http" --count $n --addresses 8 --request /js/app.js --settle 3 --rounds 5 \
            --probe "http://127.0.0.1:$http/api/info" --probe-from 127.0.0.200 --pid "$pid" | summary || true
    done
    python3 "$here/clocks_pcap.py" "$work/clocks.pcap" 3000
    config "$work/clocks.json" ", \"capture\": {\"file\": \"$work/clocks.pcap\"}"
    restart "$work/clocks.json"
    sleep 8  # the recording is read in
    echo "  /api/current: $(curl -s -o /dev/null -w '%{size_download} bytes in %{time_total} s' -H "Authorization: $auth" \
        "http://127.0.0.1:$http/api/current")"
    echo "128 authorised clients from one address that never read /api/current (3,000 clocks):"
    flood --kind unread --port "$http" --count 128 --addresses 1 --request /api/current --flood-auth --settle 3 \
        --rounds 5 --probe "http://127.0.0.1:$http/api/info" --probe-from 127.0.0.200 --pid "$pid" | summary || true
    restart
fi
if wants bound; then
    restart "$work/config.json" "prlimit --nofile=1024:1024"
    for spec in "820 200" "820 4" "1200 200"; do
        set -- $spec
        echo "File limit 1024: $1 complete requests from $2 addresses whose replies go unread, a newcomer's head split 0.2 s:"
        flood --kind unread --port "$http" --count $1 --addresses $2 --recycle 2 --settle 2 --rounds 10 --gap 0.2 \
            --split "$http" --split-from 127.0.9.9 --pid "$pid" | summary || true
    done
    restart
fi
if wants ties; then
    for spec in "900 2000 prlimit --nofile=1024:1024" "4400 6000"; do
        set -- $spec
        count=$1 addresses=$2
        shift 2
        restart "$work/config.json" "$*"
        echo "$count silent connections from $addresses addresses, reconnecting ($*):"
        for from in 127.9.9.9 127.0.0.1; do
            flood --kind silent --port "$http" --count $count --addresses $addresses --settle 3 --rounds 5 --gap 1 \
                --split "$http" --split-from $from --pid "$pid" | summary || true
        done
        flood --kind silent --port "$http" --count $count --addresses $addresses --settle 3 --rounds 5 --gap 1 \
            --split-tls "$https" --split-tls-from 127.9.9.8 --pid "$pid" | summary || true
    done
    restart
fi
if wants frames; then
    echo "Replies to one head (statuses, then whether the server closed), over HTTP and over HTTPS:"
    python3 - "$work" "$auth" <<'END'
import sys
work, auth = sys.argv[1], sys.argv[2]
second = "GET /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n" % auth
rows = {
    "long-line": "GET /x HTTP/1.1\r\nX-L: " + "a" * 9000 + "\r\n" + second,
    "bare-lf": "GET / HTTP/1.1\nHost: x\n\n" + second,
    "name-blank": "POST /api/commands/login HTTP/1.1\r\nHost: x\r\nContent Length: 5\r\n\r\nhello" + second,
    "pipelined": second + "GET /api/info HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n" % auth,
}
for name, text in rows.items():
    open("%s/%s" % (work, name), "wb").write(text.encode())
END
    for name in long-line bare-lf name-blank pipelined; do
        echo "  $name: HTTP $(python3 "$here/raw_exchange.py" "$http" "$work/$name") HTTPS $(python3 "$here/raw_exchange.py" "$https" "$work/$name" --tls)"
    done
fi
if wants headfloods; then
    for spec in "2 64" "4 128"; do
        set -- $spec
        echo "$1 x 1000 connections from $2 addresses, each 63 KiB of a head that never ends, reconnecting:"
        floods=
        for _ in $(seq $(($1 - 1))); do
            flood --kind heads --port "$http" --count 1000 --addresses $2 --seconds 60 >/dev/null 2>&1 &
            floods="$floods $!"
        done
        helpers="$helpers $floods"
        flood --kind heads --port "$http" --count 1000 --addresses $2 --settle 5 --rounds 20 \
            --probe "http://127.0.0.1:$http/api/info" --probe-from 127.0.0.200 | summary || true
        kill $floods 2>/dev/null || true
        sleep 2
    done
fi
if wants manyhellos; then
    echo "4000 connections from 4,000 addresses, each a ClientHello then waiting for the close, again:"
    flood --kind hello --hold --port "$https" --count 4000 --addresses 4000 --settle 15 --rounds 10 \
        --probe "https://127.0.0.1:$https/api/info" --probe-from 127.0.0.1 | summary || true
fi
if wants puts; then
    echo "PUTs from 127.9.9.9 beside 240 heads of 63 KiB without credentials from 48 addresses, reconnecting:"
    url="http://127.0.0.1:$http/api/cache/vendors"
    flood --kind heads --port "$http" --count 240 --addresses 48 --settle 2 --rounds 3 --probe-from 127.9.9.9 \
        --put "$url" 3000000 1000000 0 --put "$url" 3000000 1000000 1 --put "$url" 1500000 300000 1 | summary || true
fi
if wants writers; then
    echo "80 authorised PUTs of 4 MB at once, two from each of 40 addresses:"
    timeout 300 python3 "$here/hostile_bodies.py" writers "$http" "$auth" 80 4000000 "$pid" || true
fi
if wants sigterm; then
    echo "SIGTERM 3 s into 40 trickled uploads without credentials:"
    (timeout 200 python3 "$here/hostile_bodies.py" trickle "$http" 40 "" 120 >/dev/null 2>&1 &)
    sleep 3
    t0=$(date +%s.%N)
    kill -TERM "$pid"
    wait "$pid" || true
    echo "  {\"secondsToExit\": $(echo "$(date +%s.%N) - $t0" | bc)}"
    start
    echo "SIGTERM 3 s into 128 clients that never read /js/app.js:"
    (flood --kind unread --port "$http" --count 128 --addresses 8 --seconds 100 >/dev/null 2>&1 &)
    sleep 3
    t0=$(date +%s.%N)
    kill -TERM "$pid"
    wait "$pid" && status=0 || status=$?
    echo "  {\"secondsToExit\": $(echo "$(date +%s.%N) - $t0" | bc), \"exit\": $status}"
fi
kill -9 "$pid" 2>/dev/null || true
if wants newcomers; then
    for limit in 272 64; do
        echo "File limit $limit, 2000 silent connections from 1,000 addresses to both listeners; newcomers:"
        start "$work/config.json" "prlimit --nofile=$limit:$limit"
        late=
        for ms in 0 2 10 100; do
            late="$late --late http://127.0.0.1:$http/api/info $ms --late https://127.0.0.1:$https/api/info $ms"
        done
        # shellcheck disable=SC2086  # the probes are meant to split
        flood --kind silent --port "$http" --port "$https" --count 2000 --addresses 1000 --settle 2 --rounds 4 \
            --probe-from 127.9.9.9 $late | summary || true
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
fi
if wants descriptors && [ "$(id -u)" = 0 ]; then
    echo "File limit 1024, 2000 silent connections to each listener from 64 addresses, 20 new clocks:"
    ip netns add $ns-s
    ip netns add $ns-c
    ip link add fa netns $ns-s type veth peer name fb netns $ns-c
    for n in s c; do ip -n $ns-$n link set lo up; done
    ip -n $ns-s link set fa up
    ip -n $ns-c link set fb up
    config "$work/limited.json" ', "capture": {"interfaces": ["fa"], "initDuration": 0},
 "event": {"notifiers": [{"type": "syslog", "events": ["deviceDetected"],
                          "config": {"address": "127.0.0.1", "port": 5514, "protocol": "udp"}}]}'
    rm -f "$work/service.log" "$work/store.json"
    ip netns exec $ns-s python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5514))
with open(sys.argv[1], "a") as out:
    while True:
        out.write(s.recv(4096).decode(errors="replace") + "\n")
        out.flush()' "$work/syslog.txt" &
    helpers="$helpers $!"
    # ip and prlimit each hand over to the next: $! is the service.
    ip netns exec $ns-s prlimit --nofile=1024:1024 "$build/quorvane-service" -c "$work/limited.json" \
        -s "$work/store.json" </dev/null >/dev/null 2>&1 &
    limited=$!
    helpers="$helpers $limited"
    for _ in $(seq 100); do ip netns exec $ns-s curl -s -o /dev/null "http://127.0.0.1:$http/" && break; sleep 0.1; done
    # 20 clocks of their own, announcing four times a second, once the flood has settled.
    cat > "$work/announce.py" <<'END'
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
for r in range(40):
    for i in range(20):
        clock = bytes.fromhex("0a0b0c") + struct.pack(">H", i) + b"\xfe\xfe\x01"
        header = struct.pack(">BBHBBH8sI8sHHBb", 0x0b, 0x02, 64, 0, 0, 0, b"\0" * 8, 0, clock, 1, r, 5, -2)
        body = b"\0" * 10 + struct.pack(">hBBBBHB8sHB", 37, 0, 128, 248, 0xfe, 0xffff, 128, clock, 0, 0xa0)
        s.send(bytes.fromhex("011b19000000") + bytes.fromhex("025100000002") + b"\x88\xf7" + header + body)
    time.sleep(0.25)
END
    (sleep 12; ip netns exec $ns-c python3 "$work/announce.py" fb) &
    helpers="$helpers $!"
    (most=0; while kill -0 $limited 2>/dev/null; do
        n=$(ls /proc/$limited/fd 2>/dev/null | wc -l); [ "$n" -gt "$most" ] && most=$n && echo $most > "$work/most"
        sleep 0.2; done) &
    helpers="$helpers $!"
    # Connections closed by the server come again, up to 1000 a second.
    ip netns exec $ns-s timeout 600 python3 "$here/connection_floods.py" --kind silent --port "$http" --port "$https" \
        --count 4000 --addresses 64 --rate 1000 --settle 8 --rounds 5 --auth "$auth" \
        --probe "http://127.0.0.1:$http/api/info" --probe "https://127.0.0.1:$https/api/info" | summary || true
    echo "  most descriptors in use: $(cat "$work/most") of 1024"
    sleep 10
    # The log's flood limit writes its summaries at the latest when the service stops.
    kill -TERM $limited
    for _ in $(seq 100); do kill -0 $limited 2>/dev/null || break; sleep 0.1; done
    echo "  deviceDetected notifications received: $(grep -c 'New PTP device' "$work/syslog.txt" 2>/dev/null || true) of 20"
    # Lines the log's flood limit summed up count with their number.
    echo "  'New PTP device' log lines: $(python3 -c '
import re, sys
n = 0
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"(\d+) similar lines suppressed .*New Device Detected", line)
    n += int(m.group(1)) if m else "New PTP device" in line
print(n)' "$work/service.log" 2>/dev/null || echo 0) of 20"
fi
