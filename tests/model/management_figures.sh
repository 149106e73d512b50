#!/bin/bash
# Figures by hand, not a test: what a quorvane-service binary with its management sender
# on reports while free-running ptp4l clocks in network namespaces change roles. Needs
# root and linuxptp; run two binaries one after the other for a before/after.
#   tests/model/management_figures.sh build/quorvane-service restart 1 [runs]
#       the grandmaster's ptp4l is restarted (about 7 s Listening, then Master): grandmaster
#       changeovers and its port-state events since the restart (two of each are true)
#   tests/model/management_figures.sh build/quorvane-service demote 30 [runs]
#       a standby gets priority1 50 by pmc SET PRIORITY1: the old grandmaster's port-state and
#       quality events since (ptp4l reports one change, Master to Uncalibrated)
#   tests/model/management_figures.sh build/quorvane-service echoline 1
#       the test Echoline responder (it answers the PTPv1 parent data set, naming a clock
#       nobody hears) beside a grandmaster for 60 s: changeovers and state events
# KEEP=1 keeps the service's log; PCAP=file records the bridge.
set -u
bin=$(readlink -f "$1"); what=$2; interval=$3; runs=${4:-1}
responder=$(dirname "$bin")/tests/echoline-responder
tag=qvmf$$; dir=$(mktemp -d); pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    sleep 1
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    for n in g b c e br; do ip netns del "$tag-$n" 2>/dev/null; done
    [ -n "${KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT INT TERM

net() {  # the bridge and one namespace per clock, joined by veth pairs
    ip netns add "$tag-br"; ip -n "$tag-br" link add br0 type bridge; ip -n "$tag-br" link set lo up
    local i=1
    for n in "$@"; do
        ip netns add "$tag-$n"
        ip link add "e-$n" netns "$tag-$n" address "02:51:00:00:07:0$i" type veth peer name "p-$n" netns "$tag-br"
        ip -n "$tag-br" link set "p-$n" master br0 up; ip -n "$tag-$n" link set "e-$n" up
        ip -n "$tag-$n" link set lo up
        i=$((i + 1))
    done
    ip -n "$tag-br" link set br0 up
}
clock() {  # name priority1 slaveOnly: starts a ptp4l, its PID in pid_<name>
    printf '[global]\nfree_running 1\ntime_stamping software\npriority1 %s\nslaveOnly %s\nuds_address /run/%s\n' \
        "$2" "$3" "$tag-$1" >"$dir/$1.cfg"
    ip netns exec "$tag-$1" ptp4l -i "e-$1" -S -2 -f "$dir/$1.cfg" >/dev/null 2>&1 &
    eval "pid_$1=$!"; pids+=($!)
}
service() {
    : >"$dir/log"
    cat >"$dir/config.json" <<JSON
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
             "file": {"enabled": true, "severity": "info", "filename": "$dir/log"}},
 "api": {"http": {"enabled": false}},
 "capture": {"interfaces": [{"name": "br0", "management": {"enabled": true, "interval": $interval}}],
             "initDuration": 0}}
JSON
    ip netns exec "$tag-br" "$bin" -c "$dir/config.json" -s "$dir/store.json" </dev/null >/dev/null 2>&1 &
    svc=$!; pids+=($svc)
    if [ -n "${PCAP:-}" ]; then
        ip netns exec "$tag-br" tcpdump -i br0 -s 0 -U -w "$PCAP" 'udp port 319 or udp port 320 or ether proto 0x88f7' \
            >/dev/null 2>&1 &
        pids+=($!)
    fi
}
# Waits up to $2 s for the log to hold more than $1 lines matching $3.
wait_lines() {
    for _ in $(seq $(($2 * 5))); do
        [ "$(grep -c "$3" "$dir/log")" -gt "$1" ] && return 0
        sleep 0.2
    done
    return 1
}
count_since() { tail -n +"$(($1 + 1))" "$dir/log" | grep -c "$2"; }
gm=025100fffe000701

net g b c e
for run in $(seq "$runs"); do
    case $what in
    restart)
        clock g 100 0; clock c 255 1; service
        # Steady: g is Master in the model, and its first life is long enough (over ten
        # announces) that the second one's announces, byte for byte the same as the first
        # ones of the same sequence ids, are not taken for duplicates.
        wait_lines 0 60 "$gm.*to timeTransmitter\|state changed.*$gm" || true
        sleep $((3 * interval + 30))
        start=$(wc -l <"$dir/log")
        kill -9 "$pid_g"; clock g 100 0
        # Until ptp4l says g is Master again, then three more cycles for anything false.
        sleep 1
        for _ in $(seq 60); do
            ip netns exec "$tag-g" pmc -u -b 0 -s "/run/$tag-g" -i "/run/$tag-pmc" 'GET PORT_DATA_SET' 2>/dev/null |
                grep -q 'portState.*MASTER' && break
            sleep 0.5
        done
        sleep $((3 * interval + 4))
        echo "restart interval=$interval run=$run: changeovers=$(count_since "$start" 'Grandmaster in scope')" \
             "g-state-events=$(count_since "$start" "$gm.*state changed")"
        kill "$svc"; wait "$svc" 2>/dev/null; kill "$pid_g" "$pid_c"; sleep 1
        ;;
    demote)
        clock g 100 0; clock b 150 0; clock c 255 1; service
        sleep $((2 * interval + 10))
        start=$(wc -l <"$dir/log")
        ip netns exec "$tag-b" pmc -u -b 0 -s "/run/$tag-b" -i "/run/$tag-pmc" 'SET PRIORITY1 50' >/dev/null
        # The demotion, then a full cycle and its hold for anything that follows.
        wait_lines "$(grep -c "$gm.*state changed" "$dir/log")" 60 "$gm.*state changed" || true
        sleep $((interval * 3 / 2 + 6))
        echo "demote interval=$interval run=$run: g-state-events=$(count_since "$start" "$gm.*state changed")" \
             "g-quality-events=$(count_since "$start" "$gm.*grandmaster quality changed")" \
             "changeovers=$(count_since "$start" 'Grandmaster in scope')"
        tail -n +"$((start + 1))" "$dir/log" | grep "$gm.*state changed" | sed 's/^.*state changed/    state changed/'
        kill "$svc"; wait "$svc" 2>/dev/null; kill "$pid_g" "$pid_b" "$pid_c"; sleep 1
        ;;
    echoline)
        # PTPv1 management goes over IPv4: the responder answers the parent data set.
        ip -n "$tag-br" addr replace 10.77.0.1/24 dev br0; ip -n "$tag-e" addr replace 10.77.0.5/24 dev e-e
        clock g 100 0; service
        ip netns exec "$tag-e" "$responder" -i e-e >/dev/null 2>&1 &
        pids+=($!)
        sleep 10
        start=$(wc -l <"$dir/log")
        sleep 60
        echo "echoline interval=$interval run=$run: changeovers in 60 s=$(count_since "$start" 'Grandmaster in scope')" \
             "state events=$(count_since "$start" 'state changed')"
        kill "$svc"; wait "$svc" 2>/dev/null; kill "$pid_g"; sleep 1
        ;;
    esac
done
