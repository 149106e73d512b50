#!/bin/bash
# Figures by hand, not a test: how many management GETs a quorvane-service binary sends over
# UDPv6, UDPv4 and Layer 2 when it starts while its link-local IPv6 address is still
# tentative, and after its own link goes down for 5 s and comes up again (the address is
# tentative again then). Free-running ptp4l -6 grandmaster and slave on a bridge; management
# every 2 s, domain 0. Needs root, linuxptp, tcpdump and tshark; run two binaries one after
# the other for a before/after.
#   tests/capture/ipv6_management_figures.sh build/quorvane-service
# KEEP=1 keeps the service's log and the recording.
set -u
bin=$(readlink -f "$1")
tag=qv6f$$; dir=$(mktemp -d); pids=()
mac=02:51:00:00:09:09
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    sleep 1
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    for n in g s m br; do ip netns del "$tag-$n" 2>/dev/null; done
    [ -n "${KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT INT TERM

ip netns add "$tag-br"; ip -n "$tag-br" link add br0 type bridge; ip -n "$tag-br" link set lo up
i=1
for n in g s m; do
    ip netns add "$tag-$n"; ip -n "$tag-$n" link set lo up
    ip link add "e-$n" netns "$tag-$n" address "02:51:00:00:09:0$i" type veth peer name "p-$n" netns "$tag-br"
    ip -n "$tag-br" link set "p-$n" master br0 up
    i=$((i + 1))
done
ip -n "$tag-m" link set e-m address "$mac"
ip -n "$tag-br" link set br0 up
ip -n "$tag-m" addr add 10.76.0.9/24 dev e-m
# The monitor's addresses stay tentative about 3 s after its link comes up (1 s by default).
ip netns exec "$tag-m" sysctl -qw net.ipv6.conf.e-m.dad_transmits=3
for n in g s; do
    ip -n "$tag-$n" link set "e-$n" up
    printf '[global]\nfree_running 1\ntime_stamping software\npriority1 %s\nslaveOnly %s\nuds_address /run/%s\n' \
        "$([ $n = g ] && echo 100 || echo 255)" "$([ $n = g ] && echo 0 || echo 1)" "$tag-$n" >"$dir/$n.cfg"
    ip netns exec "$tag-$n" ptp4l -i "e-$n" -S -6 -f "$dir/$n.cfg" >"$dir/ptp4l-$n.log" 2>&1 &
    pids+=($!)
done
sleep 5
ip netns exec "$tag-br" tcpdump -i p-m -s 128 -w "$dir/wire.pcap" "ether src $mac" >/dev/null 2>&1 &
pids+=($!)
sleep 2
cat >"$dir/config.json" <<JSON
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
             "file": {"enabled": true, "severity": "info", "filename": "$dir/log"}},
 "api": {"http": {"enabled": false}},
 "capture": {"interfaces": [{"name": "e-m", "management": {"enabled": true, "interval": 2, "domain": 0}}],
             "initDuration": 0}}
JSON
ip -n "$tag-m" link set e-m up
ip netns exec "$tag-m" "$bin" -c "$dir/config.json" -s "$dir/store.json" </dev/null >/dev/null 2>&1 &
svc=$!; pids+=($svc)
started=$(date +%s.%N); sleep 70
ip -n "$tag-m" link set e-m down; sleep 5; ip -n "$tag-m" link set e-m up
up=$(date +%s.%N); sleep 60
kill "$svc"; wait "$svc" 2>/dev/null
sleep 1; kill "${pids[@]}" 2>/dev/null; sleep 1

# GETs of PTPv2 (no PTPv1) by transport in a window of the recording.
count() {  # from to
    tshark -r "$dir/wire.pcap" -Y "ptp.v2.messagetype == 0x0d && ptp.v2.mm.action == 0" \
        -T fields -e frame.time_epoch -e eth.type 2>/dev/null |
        awk -v from="$1" -v to="$2" '$1 >= from && $1 < to {
                n[$2 == "0x86dd" ? "UDPv6" : $2 == "0x0800" ? "UDPv4" : "L2"]++ }
            END { printf "UDPv6 %d, UDPv4 %d, L2 %d", n["UDPv6"], n["UDPv4"], n["L2"] }'
}
refused=$(grep -c "could not be bound to random port" "$dir/log")
echo "$bin: bind refusals logged $refused"
echo "  70 s after a start on a tentative address: GETs $(count "$started" "$(echo "$started + 70" | bc)")"
echo "  60 s after a 5 s link flap:                GETs $(count "$up" "$(echo "$up + 60" | bc)")"
