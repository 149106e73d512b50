#!/bin/bash
# Figures by hand, not a test: what a quorvane-service binary with its management sender on
# reports when clocks die behind a ptp4l boundary clock, and when a better grandmaster joins a
# flat segment. Needs root and linuxptp; free-running ptp4l clocks in network namespaces,
# announces every second (receipt time-out 3), software time stamps. Several runs may go side
# by side (their namespaces carry the script's PID).
#
# The two-bridge lab: bridge A (br0) holds grandmaster g (priority1 100) and port 1 of a
# two-port ptp4l boundary clock bc (priority1 120, both interfaces in one ptp4l); bridge B
# (br1) holds its port 2 and a slave-only clock s. The service captures on A (upstream) or B
# (downstream).
#   tests/model/boundary_figures.sh BINARY takeover INTERVAL [runs]
#       monitor on B; g is killed: ms from the kill to the changeover naming bc (with H=1 a
#       second upstream grandmaster h, priority1 110, runs on A: the changeover must name h);
#       also the kill's time (epoch, to cut a PCAP) and every changeover up to interval + 10 s
#       after the first
#   tests/model/boundary_figures.sh BINARY bcslave INTERVAL [runs]
#       monitor on A; s is killed: ms from the kill to s's port leaving the receiver states
#   tests/model/boundary_figures.sh BINARY bcdies INTERVAL [runs]
#       monitor on B; bc is killed: ms to "to none" and to bc's port on A leaving its state
#   tests/model/boundary_figures.sh BINARY flatslave INTERVAL [runs]
#       flat segment, gm1 (priority1 100) and slave s; s is killed: ms to leave its state
#   tests/model/boundary_figures.sh BINARY better INTERVAL [runs]
#       flat segment, gm1 and s; n (priority1 50) joins: s's grandmaster quality events (one
#       is true) and ptp4l's switch of s, as ms after n's start
#   tests/model/boundary_figures.sh BINARY loss INTERVAL [runs]
#       monitor on A; bc's link to A runs through a relay (tests/support/frame-relay.py)
#       that drops each management message, both ways, with probability LOSS (default 0.3)
#       for SECONDS_RUN s (default 600): the service's departures of s and of bc's port 2,
#       and the state changes ptp4l logged meanwhile (a departure with none is false).
#       LOSS_RULE=loss drops frames of any kind instead (ptp4l's own clocks then change
#       state too)
#   tests/model/boundary_figures.sh BINARY late INTERVAL [runs]
#       the same with Delay_Req 16/s (logMinDelayReqInterval -4) and s's management
#       answers held DELAY s (default 1.2) by the relay for SECONDS_RUN s (default 600)
#   tests/model/boundary_figures.sh BINARY pdsdrop INTERVAL [runs]
#       the same with s's PORT_DATA_SET answers dropped by the relay (its other data sets
#       pass) for SECONDS_RUN s (default 300)
#   tests/model/boundary_figures.sh BINARY stop INTERVAL [runs]
#       monitor on A; the service is stopped (SIGSTOP) for STOP s (default 45) and continued:
#       its model events (state changes, changeovers, sequence gaps) from the stop until
#       3 intervals + 15 s after it, ptp4l's state changes meanwhile, and the lines of frames
#       the capture lost. SYNC_g=-6 has g send 64 Sync/s (STOP=180 overflows the ring); KILL=s
#       kills s KILLAT s (default 10) into the stop and reports its departures and their
#       dates after its death
#   tests/model/boundary_figures.sh BINARY alias INTERVAL [runs]
#       flat segment on a bridge without IPv4 (Layer 2 PTP), clocks g, b (priority1 150) and s
#       announcing ANNOUNCE (default -2: 4/s, a time-out under 3 s): five configuration PUTs that
#       change only the interface's alias, PUT_GAP s apart (default 10); the service's model
#       events from the first PUT until 15 s after the last
# The relay is a script: a cycle's 1,536 GETs a transport pass it with some delay of their own.
# Each case gives up after LIMIT s (default 120, or 20 intervals when longer) and says so.
# KEEP=1 keeps the logs (ptp4l's with -m, the service's); PCAP=file records the monitored
# bridge.
set -u
bin=$(readlink -f "$1"); what=$2; interval=$3; runs=${4:-1}
tag=qvbf$$; dir=$(mktemp -d); pids=()
limit=${LIMIT:-$((interval * 20 > 120 ? interval * 20 : 120))}
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    sleep 1
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    for c in g bc b s n h br; do ip netns del "$tag-$c" 2>/dev/null; done
    [ -n "${KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT INT TERM

ms() { echo $(($(date +%s%N) / 1000000)); }
# The namespaces: tag-br with the bridges, one per clock; link NAME NS BRIDGE MAC joins an
# interface e-NAME of namespace tag-NS to a bridge.
bridges() {
    ip netns add "$tag-br"; ip -n "$tag-br" link set lo up
    local i=0
    for b in "$@"; do  # fixed addresses: the service's management identity is the bridge's
        ip -n "$tag-br" link add "$b" address "02:51:00:00:08:1$i" type bridge stp_state 0 forward_delay 0 \
            mcast_snooping 0
        i=$((i + 1))
        ip -n "$tag-br" link set "$b" up
    done
}
link() {
    ip netns list | grep -q "^$tag-$2\b" || { ip netns add "$tag-$2"; ip -n "$tag-$2" link set lo up; }
    ip link add "e-$1" netns "$tag-$2" address "$4" type veth peer name "p-$1" netns "$tag-br"
    ip -n "$tag-br" link set "p-$1" master "$3" up; ip -n "$tag-$2" link set "e-$1" up
}
# clock NAME PRIORITY1 SLAVEONLY IFACE...: starts a ptp4l, its PID in pid_NAME, its log NAME.log.
clock() {
    local name=$1 priority=$2 slave=$3; shift 3
    local sync announce
    sync=$(eval echo "\${SYNC_$name:--2}"); announce=${ANNOUNCE:-0}
    printf '[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval %s\nlogAnnounceInterval %s\n' \
        "$sync" "$announce" >"$dir/$name.cfg"
    printf "logMinDelayReqInterval ${DELAYREQ:--2}"'\nannounceReceiptTimeout 3\npriority1 %s\nslaveOnly %s\nuds_address /run/%s\n' \
        "$priority" "$slave" "$tag-$name" >>"$dir/$name.cfg"
    local ifaces=()
    for i in "$@"; do ifaces+=(-i "$i"); done
    ip netns exec "$tag-$name" ptp4l "${ifaces[@]}" -S -2 -m -f "$dir/$name.cfg" >>"$dir/$name.log" 2>&1 &
    eval "pid_$name=$!"; pids+=($!); disown  # its kill is no news
}
service() {  # service BRIDGE
    : >"$dir/log"
    local api=false
    [ -n "${API_PORT:-}" ] && api="true, \"port\": $API_PORT"
    cat >"$dir/config.json" <<JSON
{"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
             "file": {"enabled": true, "severity": "info", "filename": "$dir/log"}},
 "api": {"http": {"enabled": $api}},
 "capture": {"interfaces": [{"name": "$1", "management": {"enabled": true, "interval": $interval}}],
             "initDuration": 0}}
JSON
    ip netns exec "$tag-br" "$bin" -c "$dir/config.json" -s "$dir/store.json" </dev/null >/dev/null 2>&1 &
    svc=$!; pids+=($svc)
    if [ -n "${PCAP:-}" ]; then
        ip netns exec "$tag-br" tcpdump -i "$1" -s 0 -U -w "$PCAP" 'udp port 319 or udp port 320 or ether proto 0x88f7' \
            >/dev/null 2>&1 &
        pids+=($!)
    fi
}
# until_log SECONDS PATTERN [FROM-LINE]: waits until the log holds PATTERN past FROM-LINE.
until_log() {
    local end=$(($(date +%s) + $1))
    while [ "$(date +%s)" -lt "$end" ]; do
        tail -n +"$((${3:-0} + 1))" "$dir/log" | grep -q "$2" && return 0
        sleep 0.1
    done
    return 1
}
lines() { wc -l <"$dir/log"; }
# The state the port's ptp4l reports, by pmc over its own socket.
pmc_state() {
    ip netns exec "$tag-$1" pmc -u -b 0 -s "/run/$tag-$1" -i "/run/$tag-pmc$$" 'GET PORT_DATA_SET' 2>/dev/null |
        awk '/portState/ {print $2}' | tr '\n' ' '
}
stop_all() {
    kill "$svc" 2>/dev/null; wait "$svc" 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    sleep 1
    for c in g bc b s n h; do ip netns pids "$tag-$c" 2>/dev/null | xargs -r kill -9 2>/dev/null; done
    pids=()
}
report() {  # report WHAT START-MS PATTERN FROM-LINE: ms from START to PATTERN, or none
    if until_log "$limit" "$3" "$4"; then
        echo "$1: $(($(ms) - $2)) ms"
    else
        echo "$1: none within $limit s"
    fi
}

id() { echo "025100fffe00$1"; }  # clock identity of MAC 02:51:00:00:XX:YY, as XXYY
g=$(id 0801); bc=$(id 0802); s=$(id 0804); n=$(id 0805); h=$(id 0806)
# The two-bridge lab, or the flat segment.
lab() {
    bridges br0 br1
    link g g br0 02:51:00:00:08:01
    link bc1 bc br0 02:51:00:00:08:02; link bc2 bc br1 02:51:00:00:08:03
    link s s br1 02:51:00:00:08:04
    [ -n "${H:-}" ] && link h h br0 02:51:00:00:08:06
    return 0
}
# bc's port 1 reaches br0 through the relay (p-bc1 <-> ra, rb on the bridge), by the rules
# in $dir/rules.
relayed() {
    ip -n "$tag-br" link set p-bc1 nomaster
    ip -n "$tag-br" link add ra type veth peer name rb
    ip -n "$tag-br" link set rb master br0 up; ip -n "$tag-br" link set ra up promisc on
    ip -n "$tag-br" link set p-bc1 promisc on
    : >"$dir/rules"
    ip netns exec "$tag-br" python3 "$(dirname "$(readlink -f "$0")")/../support/frame-relay.py" p-bc1 ra "$dir/rules" \
        >"$dir/relay.out" 2>&1 &
    pids+=($!)
}
# departures FROM-LINE SECONDS: the service's departures of s and bc's port 2 past FROM-LINE,
# ptp4l's state changes of bc and s meanwhile, and the rate of departures an hour.
departures() {
    local left changes
    left=$(since "$1" "\($s:00001\|$bc:00002\)) state changed from [A-Za-z]* to \(Unknown\|Passive\)" | wc -l)
    changes=$(tail -q -n +"$((bclines + 1))" "$dir/bc.log"; tail -q -n +"$((slines + 1))" "$dir/s.log")
    changes=$(echo "$changes" | grep -c "port [0-9]*.*: [A-Z_]* to [A-Z_]* on")
    echo "$what interval=$interval run=$run: $left departure(s) of s or bc port 2 in $2 s" \
         "($((left * 3600 / $2)) an hour); ptp4l state changes of bc and s meanwhile: $changes;" \
         "relay: $(tail -n 1 "$dir/relay.out")"
    since "$1" "\($s:00001\|$bc:00002\)) state changed" | head -20
}
flat() {
    bridges br0
    link g g br0 02:51:00:00:08:01; link s s br0 02:51:00:00:08:04; link n n br0 02:51:00:00:08:05
}
# Steady: the service has detected s's port, then three more cycles.
steady() {
    until_log 120 "on $s:00001 detected" || echo "s never detected" >&2
    sleep $((3 * interval + 5))
}
# since FROM-LINE PATTERN: the log's lines past FROM-LINE that match, indented.
since() { tail -n +"$(($1 + 1))" "$dir/log" | grep "$2" | sed 's/^/    /'; }

# events FROM-LINE: the service's model event lines past FROM-LINE, indented.
events() { since "$1" "state changed\|Grandmaster in scope\|is uncontinuous"; }
# put_alias TEXT: the configuration with the first interface's alias set to TEXT, PUT.
put_alias() {
    local config
    config=$(ip netns exec "$tag-br" curl -s -m 10 -u quorvane:vemp "http://127.0.0.1:$API_PORT/api/config")
    echo "$config" | python3 -c 'import json,sys; c=json.load(sys.stdin); c["capture"]["interfaces"][0]["alias"]=sys.argv[1]; print(json.dumps(c))' "$1" >"$dir/put.json"
    ip netns exec "$tag-br" curl -s -m 10 -o /dev/null -w '%{http_code}' -u quorvane:vemp -X PUT \
        -H 'Content-Type: application/json' --data-binary @"$dir/put.json" "http://127.0.0.1:$API_PORT/api/config"
}

case $what in takeover | bcslave | bcdies | stop) lab ;; loss | late | pdsdrop) lab; relayed ;; flatslave | better) flat ;;
alias) bridges br0; link g g br0 02:51:00:00:08:01; link b b br0 02:51:00:00:08:02; link s s br0 02:51:00:00:08:04 ;;
*) echo "unknown case $what" >&2; exit 2 ;; esac
for run in $(seq "$runs"); do
    : >"$dir/g.log"; : >"$dir/bc.log"; : >"$dir/s.log"; : >"$dir/n.log"; : >"$dir/h.log"
    case $what in
    takeover)
        clock g 100 0 e-g; clock bc 120 0 e-bc1 e-bc2; clock s 255 1 e-s
        next=bc; [ -n "${H:-}" ] && { clock h 110 0 e-h; next=h; }
        service br1; steady
        from=$(lines); t0=$(ms); kill -9 "$pid_g"
        echo "takeover interval=$interval run=$run: g killed at $(date +%s.%N) (epoch)"
        report "takeover interval=$interval run=$run: changeover to $next" "$t0" "Grandmaster in scope.*to .*${!next}" "$from"
        sleep $((interval + 10))
        echo "    bc ports by pmc: $(pmc_state bc); the service's changeovers since the kill:"
        since "$from" 'Grandmaster in scope'
        echo "    changeovers since the kill: $(since "$from" 'Grandmaster in scope' | wc -l)"
        ;;
    bcslave)
        clock g 100 0 e-g; clock bc 120 0 e-bc1 e-bc2; clock s 255 1 e-s; service br0; steady
        from=$(lines); t0=$(ms); kill -9 "$pid_s"
        report "bcslave interval=$interval run=$run: s leaves its state" "$t0" \
            "$s.*state changed from \(timeReceiver\|Uncalibrated\) to" "$from"
        ;;
    bcdies)
        clock g 100 0 e-g; clock bc 120 0 e-bc1 e-bc2; clock s 255 1 e-s; service br1; steady
        from=$(lines); t0=$(ms); kill -9 "$pid_bc"
        report "bcdies interval=$interval run=$run: changeover to none" "$t0" "Grandmaster in scope.*to none" "$from"
        report "bcdies interval=$interval run=$run: bc port 1 leaves its state" "$t0" \
            "$bc:00001.*state changed from \(timeReceiver\|Uncalibrated\|timeTransmitter\) to" "$from"
        ;;
    pdsdrop)
        seconds=${SECONDS_RUN:-300}
        clock g 100 0 e-g; clock bc 120 0 e-bc1 e-bc2; clock s 255 1 e-s; service br0; steady
        from=$(lines); bclines=$(wc -l <"$dir/bc.log"); slines=$(wc -l <"$dir/s.log")
        echo "dropid $s 2004" >"$dir/rules"
        sleep "$seconds"
        : >"$dir/rules"
        departures "$from" "$seconds"
        ;;
    stop)
        clock g 100 0 e-g; clock bc 120 0 e-bc1 e-bc2; clock s 255 1 e-s; service br0; steady
        from=$(lines); bclines=$(wc -l <"$dir/bc.log"); slines=$(wc -l <"$dir/s.log")
        kill -STOP "$svc"; stopped=$(date +%s.%N)
        if [ "${KILL:-}" = s ]; then
            sleep "${KILLAT:-10}"; kill -9 "$pid_s"; killed=$(date +%s.%N); sleep $((${STOP:-45} - ${KILLAT:-10}))
        else
            sleep "${STOP:-45}"
        fi
        kill -CONT "$svc"; sleep $((3 * interval + 15))
        changes=$(tail -q -n +"$((bclines + 1))" "$dir/bc.log"; tail -q -n +"$((slines + 1))" "$dir/s.log")
        changes=$(echo "$changes" | grep -c "port [0-9]*.*: [A-Z_]* to [A-Z_]* on")
        echo "stop interval=$interval run=$run: stopped ${STOP:-45} s${KILL:+, s killed ${KILLAT:-10} s into it}:" \
             "$(events "$from" | wc -l) event line(s); ptp4l state changes of bc and s: $changes;" \
             "loss lines: $(since "$from" 'frames lost by the capture' | wc -l)" \
             "($(since "$from" 'frames lost by the capture' | awk '{s += $5} END {print s + 0}') frames)"
        events "$from" | head -20
        if [ "${KILL:-}" = s ]; then
            echo "    s killed $(echo "$killed - $stopped" | bc) s after the stop; the service went on $(date -d @"${stopped%.*}" +%T)+${STOP:-45} s"
        fi
        ;;
    alias)
        export API_PORT=${API_PORT:-$((20000 + $$ % 10000))}
        clock g 100 0 e-g; clock b 150 0 e-b; clock s 255 1 e-s; service br0
        until_log 120 "on $s:00001 detected" || echo "s never detected" >&2
        sleep $((3 * interval + 5))
        from=$(lines)
        for k in 1 2 3 4 5; do
            echo "    PUT $k: $(put_alias "alias$run$k")"; sleep "${PUT_GAP:-10}"
        done
        sleep 5
        echo "alias interval=$interval run=$run: five alias PUTs: $(events "$from" | wc -l) event line(s)," \
             "$(since "$from" 'to Passive' | wc -l) to Passive, $(since "$from" 'Grandmaster in scope' | wc -l) changeover(s)"
        events "$from" | head -20
        ;;
    loss | late)
        seconds=${SECONDS_RUN:-600}
        [ "$what" = late ] && export DELAYREQ=-4
        clock g 100 0 e-g; clock bc 120 0 e-bc1 e-bc2; clock s 255 1 e-s; service br0; steady
        from=$(lines); bclines=$(wc -l <"$dir/bc.log"); slines=$(wc -l <"$dir/s.log")
        if [ "$what" = loss ]; then
            echo "${LOSS_RULE:-mloss} ${LOSS:-0.3}" >"$dir/rules"
        else
            echo "delay $s ${DELAY:-1.2}" >"$dir/rules"
        fi
        sleep "$seconds"
        : >"$dir/rules"
        departures "$from" "$seconds"
        ;;
    flatslave)
        clock g 100 0 e-g; clock s 255 1 e-s; service br0; steady
        from=$(lines); t0=$(ms); kill -9 "$pid_s"
        report "flatslave interval=$interval run=$run: s leaves its state" "$t0" \
            "$s.*state changed from \(timeReceiver\|Uncalibrated\) to" "$from"
        ;;
    better)
        clock g 100 0 e-g; clock s 255 1 e-s; service br0; steady
        from=$(lines); t0=$(ms); clock n 50 0 e-n
        # ptp4l's switch (s's log names n as its best master) and the service's first
        # event for s, as ms after n's start.
        switched=none; first=none
        for _ in $(seq 600); do
            [ "$switched" = none ] && grep -q "selected best master clock ${n:0:6}.${n:6:4}.${n:10}" "$dir/s.log" &&
                switched=$(($(ms) - t0))
            [ "$first" = none ] && tail -n +"$((from + 1))" "$dir/log" | grep -q "$s.*grandmaster quality changed" &&
                first=$(($(ms) - t0))
            [ "$switched" != none ] && [ "$first" != none ] && break
            sleep 0.1
        done
        sleep $((3 * interval + 10))
        events=$(tail -n +"$((from + 1))" "$dir/log" | grep -c "$s.*grandmaster quality changed")
        echo "better interval=$interval run=$run: ptp4l switched s at $switched ms, the service's first event for s" \
             "at $first ms; s's grandmaster quality events $events (false $((events > 0 ? events - 1 : 0)))"
        tail -n +"$((from + 1))" "$dir/log" | grep "$s.*grandmaster quality changed" | sed 's/^/    /'
        ;;
    esac
    stop_all
done
