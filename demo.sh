#!/usr/bin/env bash
# Builds quorvane-service and runs it on the bundled PTP recording, with the web UI and the
# REST API on port 8080 (QV_DEMO_PORT overrides it), and over HTTPS on port 8443
# (QV_DEMO_HTTPS_PORT) with a self-signed certificate for 127.0.0.1 made by
# quorvane-certgen. Ctrl-C stops it. Without a terminal on
# stdin it runs for about ten seconds, shows a few API answers and one management response
# dissected field by field, and stops by itself.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
port=${QV_DEMO_PORT:-8080}
https_port=${QV_DEMO_HTTPS_PORT:-8443}
user=quorvane password=vemp

./scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quorvane-ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build -j "$(nproc)" --target quorvane-service quorvane-certgen

# The service writes its configuration back (with defaults filled in), so it runs on a
# copy under build/; the capture file is resolved against the working directory.
run=build/demo
mkdir -p "$run"
# A key and a self-signed certificate for 127.0.0.1, made once and kept.
cert="$root/$run/demo.crt" key="$root/$run/demo.key"
if [ ! -s "$cert" ] || [ ! -s "$key" ]; then
  echo
  echo "== Making a key and a self-signed certificate for 127.0.0.1 with quorvane-certgen"
  build/quorvane-certgen -n localhost -i 127.0.0.1 -v 825 -f "$cert" -k "$key"
fi
# Readable by us only: the service refuses to leave secrets readable by others and says so.
rm -f "$run/config.json"
(umask 077; sed -e "s|\"examples/ptp-demo.pcap\"|\"$root/examples/ptp-demo.pcap\"|" \
    -e "s|\"port\": 8080},|\"port\": $port},\n        \"https\": {\"enabled\": true, \"port\": $https_port, \"cert\": \"$cert\", \"key\": \"$key\"},|" \
    examples/demo-config.json >"$run/config.json")

for p in "$port" "$https_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "Port $p is in use already; choose others with QV_DEMO_PORT=<port> QV_DEMO_HTTPS_PORT=<port> ./demo.sh" >&2
    exit 1
  fi
done

api() {  # path: GET it with the default account
  curl -sg -u "$user:$password" "http://127.0.0.1:$port/api/$1"
}

echo
echo "== Starting quorvane-service on examples/ptp-demo.pcap (API on port $port)"
cd "$run"
# Line-buffered, so that the log lines keep their place between our own when piped.
stdbuf -oL -eL "$root/build/quorvane-service" -c config.json -s store.json &
pid=$!
cd "$root"

stop() {
  local status=${1:-0}
  trap - INT TERM EXIT
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "== quorvane-service stopped"
  exit "$status"
}
trap stop INT TERM
# A failed step ends the script, never leaving the service running behind it.
trap 'stop $?' EXIT

for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || { echo "quorvane-service exited early" >&2; exit 1; }
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/solo")" = 200 ] && break
  sleep 0.2
done
sleep 1  # the import of the small recording takes a moment

count() { api "current/$1" | grep -o '"_index"' | wc -l; }
echo
echo "== Model built from the recording: $(count scopes) scope(s), $(count devices) device(s)," \
     "$(count instances) instance(s), $(api current/packets/count | sed -n 's/.*"inStore":\([0-9]*\).*/\1/p') packet(s) in store"
echo "   (the devices are the grandmaster, the slave and the pmc that sent the management queries:" \
     "a node heard only through its requests has no port, so no instance, of its own)"

# Export the imported recording, wait for its progress to reach 100 and download it.
curl -s -u "$user:$password" -d '{"filename": "demo-export.pcap"}' "http://127.0.0.1:$port/api/commands/export"
for _ in $(seq 100); do
  progress=$(api exportProgress | sed -n 's/.*"exportProgress":\(-\{0,1\}[0-9]*\).*/\1/p')
  [ "$progress" = 100 ] || [ "$progress" = 255 ] && break
  sleep 0.1
done
curl -s -u "$user:$password" -o "$run/export.pcap" "http://127.0.0.1:$port/api/files/quorvane_export.pcap"
echo "== Export: progress $progress, $(tcpdump -r "$run/export.pcap" 2>/dev/null | wc -l) packet(s) in $run/export.pcap"

cat <<EOF

== Web UI: open http://127.0.0.1:$port/ in a browser and log in as $user, password $password.
== The model is served at http://127.0.0.1:$port/api (user $user, password $password). Try:
   curl -u $user:$password http://127.0.0.1:$port/api/info
   curl -u $user:$password http://127.0.0.1:$port/api/current/scopes
   curl -u $user:$password http://127.0.0.1:$port/api/current/devices
   curl -u $user:$password http://127.0.0.1:$port/api/current/instances
   curl -u $user:$password http://127.0.0.1:$port/api/events
   curl -g -u $user:$password 'http://127.0.0.1:$port/api/current/packets/[0,5]?messageFilter=announce'
   curl -u $user:$password 'http://127.0.0.1:$port/api/current/packets/\$0/details'
== The same over HTTPS, checked against the demo's own certificate:
   curl --cacert $cert -u $user:$password https://127.0.0.1:$https_port/api/info
EOF

if [ -t 0 ]; then
  echo "== Press Ctrl-C to stop."
  echo
  wait "$pid" || true
  stop
fi

# No terminal: show a few answers, then stop.
echo
echo "== GET /api/info over HTTPS (curl --cacert $run/demo.crt)"
curl -s --cacert "$cert" -u "$user:$password" "https://127.0.0.1:$https_port/api/info"
echo
for path in info current/scopes current/devices current/instances 'events/[0,3]' current/packets/count; do
  echo
  echo "== GET /api/$path"
  { api "$path" || true; } | head -c 600  # head may close the pipe before curl is done
  echo
done
# One management response, dissected field by field: each line is a field in display
# order, its value, and [its byte offset in the frame, its length].
id=$(api 'current/packets/-1?messageFilter=management' | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
if [ -n "$id" ] && command -v python3 >/dev/null; then
  echo
  echo "== GET /api/current/packets/\$$id/details (a management response: its body and TLV)"
  api "current/packets/\$$id/details" | python3 -c '
import json, sys
def show(key, node, base, depth):
    at = base + node.get("_offset", 0)
    value = node.get("value")
    text = "" if value is None else " = " + json.dumps(value)
    print("  " * depth + node.get("_title", key) + text + "  [%d, +%s]" % (at, node.get("_len")))
    fields = [(k, v) for k, v in node.items() if isinstance(v, dict) and "_pos" in v]
    for k, v in sorted(fields, key=lambda kv: kv[1]["_pos"]):
        show(k, v, at, depth + 1)
tree = json.load(sys.stdin)
if "ptp2ManagementData" in tree:
    show("ptp2ManagementData", tree["ptp2ManagementData"], 0, 0)
for tlv in tree.get("ptp2TLVs", []):
    show("TLV", tlv, 0, 0)
'
fi

# Changing things over the API: a refused PUT, the terminology, an alias, a scope removed.
send() {  # method path: the body comes from stdin
  curl -sg -u "$user:$password" -X "$1" --data-binary @- -H 'Content-Type: application/json' \
       -w ' (HTTP %{http_code})' "http://127.0.0.1:$port/api/$2"
}
echo; echo "== PUT /api/config with HTTP port 0 is refused, the configuration stays:"
api config | sed 's/"http":{"enabled":true,"port":[0-9]*}/"http":{"enabled":true,"port":0}/' |
  send PUT config | sed 's/.*"message":\("[^"]*"\).*\( (HTTP [0-9]*)\)$/\1\2/'; echo
# The recording's slave never reported Slave (its ptp4l ran free): only Master's name changes.
echo; echo "== Terminology: Master shown as Leader. States before and after:"
api 'current/instances/*/state'; echo
api config | sed 's/"display":"timeTransmitter"/"display":"Leader"/' | send PUT config >/dev/null
for _ in $(seq 30); do api 'current/instances/*/state' | grep -q Leader && break; sleep 0.2; done
api 'current/instances/*/state'; echo
device=$(api current/devices/0/id)
echo; echo "== PUT /api/current/devices/\$$device/custom, then its alias read back:"
echo '{"alias": "GM studio A"}' | send PUT "current/devices/\$$device/custom"; echo
api "current/devices/\$$device/custom/alias"; echo
scope=$(api current/scopes/0/id) before=$(count scopes)
echo; echo "== DELETE /api/current/scopes/\$$scope:"
send DELETE "current/scopes/\$$scope" </dev/null; echo
echo "   scopes: $before before, $(count scopes) after"
sleep 5
stop
