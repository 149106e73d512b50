#!/bin/bash
# Figures by hand, not a test: what a quorvane-service binary sends once an address comes
# to its interface after the start (DHCP after a service started at boot, a global IPv6
# address). The monitor's link is up with only its link-local IPv6 address; 10 s after the
# start it gets 10.76.0.9/24 and 2001:db8:76::9/64; a minute later its link goes down for
# 5 s, and 3 s after it is up again the global address comes back (as SLAAC would give it).
# A free-running ptp4l -4 answers on the bridge. Management every 2 s, domain 0. Needs
# root, linuxptp, tcpdump and tshark; give two binaries for a before/after (run side by side).
#   tests/capture/late_address_figures.sh build/quorvane-service
# KEEP=1 keeps the service's log and the recording.
set -u
bin=$(readlink -f "$1")
tag=qvla$$; dir=$(mktemp -d); pids=()
mac=02:51:00:00:0a:09
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    sleep 1
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    for n in g m br; do ip netns del "$tag-$n" 2>/dev/null; done
    [ -n "${KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT INT TERM

ip netns add "$tag-br"; ip -n "$tag-br" link add br0 type bridge; ip -n "$tag-br" link set lo up
for n in g m; do
    ip netns add "$tag-$n"; ip -n "$tag-$n" link set lo up
    ip link add "e-$n" netns "$tag-$n" type veth peer name "p-$n" netns "$tag-br"
    ip -n "$tag-br" link set "p-$n" master br0 up
done
ip -n "$tag-m" link set e-m address "$mac"
ip -n "$tag-br" link set br0 up
ip -n "$tag-g" addr add 10.76.0.1/24 dev e-g
ip -n "$tag-g" link set e-g up
printf '[global]\nfree_running 1\ntime_stamping software\nuds_address /run/%s\n' "$tag-g" >"$dir/g.cfg"
ip netns exec "$tag-g" ptp4l -i e-g -S -4 -f "$dir/g.cfg" >"$dir/ptp4l-g.log" 2>&1 &
pids+=($!)
ip -n "$tag-m" link set e-m up
sleep 5
ip netns exec "$tag-br" tcpdump -i p-m -s 128 -w "$dir/wire.pcap" "ether src $mac or udp port 320 or igmp" \
    >/dev/null 2>&1 &
pids+=($!)
sleep 2
cat >"$dir/config.json" <<JSON
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
             "file": {"enabled": true, "severity": "info", "filename": "$dir/log"}},
 "api": {"http": {"enabled": false}},
 "capture": {"interfaces": [{"name": "e-m", "management": {"enabled": true, "interval": 2, "domain": 0}}],
             "initDuration": 0}}
JSON
ip netns exec "$tag-m" "$bin" -c "$dir/config.json" -s "$dir/store.json" </dev/null >/dev/null 2>&1 &
svc=$!; pids+=($svc)
sleep 10
ip -n "$tag-m" addr add 10.76.0.9/24 dev e-m
ip -n "$tag-m" addr add 2001:db8:76::9/64 dev e-m
added=$(date +%s.%N); sleep 60
ip -n "$tag-m" link set e-m down; sleep 5; ip -n "$tag-m" link set e-m up; sleep 3
ip -n "$tag-m" addr add 2001:db8:76::9/64 dev e-m
readded=$(date +%s.%N); sleep 60
kill "$svc"; wait "$svc" 2>/dev/null
sleep 1; kill "${pids[@]}" 2>/dev/null; sleep 1

# The monitor's GETs by transport and source, its IGMP reports, and UDPv4 answers to it.
count() {  # from to
    tshark -r "$dir/wire.pcap" -T fields -e frame.time_epoch -e eth.src -e eth.type -e ip.src -e ipv6.src \
        -e ptp.v2.mm.action -e igmp.type 2>/dev/null |
        awk -F'\t' -v from="$1" -v to="$2" -v mac="$mac" '$1 >= from && $1 < to {
                if (($7 == "0x22" || $7 == "0x16") && $2 == mac) { if (!igmp) firstIgmp = $1 - from; igmp++ }
                else if ($6 == "0" && $2 == mac) {
                    if ($3 == "0x88f7") n["L2"]++
                    else if ($3 == "0x0800") { if (!n["UDPv4"]) firstGet = $1 - from; n["UDPv4"]++ }
                    else if ($5 ~ /^fe80/) n["UDPv6 link-local"]++
                    else n["UDPv6 global"]++
                } else if ($6 == "2" && $3 == "0x0800" && $2 != mac) answers++ }
            END { printf "GETs UDPv4 %d, UDPv6 global %d, UDPv6 link-local %d, L2 %d; IGMP reports %d; UDPv4 answers %d",
                         n["UDPv4"], n["UDPv6 global"], n["UDPv6 link-local"], n["L2"], igmp, answers
                  if (igmp) printf "; first IGMP report +%.1f s", firstIgmp
                  if (n["UDPv4"]) printf "; first UDPv4 GET +%.1f s", firstGet }'
}
echo "$bin:"
echo "  60 s after the addresses came:                  $(count "$added" "$(echo "$added + 60" | bc)")"
echo "  60 s after the global address came back (flap): $(count "$readded" "$(echo "$readded + 60" | bc)")"
