// Free-running ptp4l clocks on one or more bridges, some with a port on each (a boundary
// clock), and quorvane-service capturing on one bridge at a time with its management sender
// on: the labs of the tests that kill clocks and watch the service's log.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qv2::test {

// One interface of a lab clock: e-<name> in the clock's namespace, on a bridge.
struct LabPort {
    const char* name;
    const char* bridge;
    const char* mac;
};

// A ptp4l clock of the lab: one process over all its interfaces.
struct LabClock {
    const char* name;
    const char* priority1;
    const char* slaveOnly;
    std::vector<LabPort> ports;
};

// A shell script (for bash) that builds the namespaces tag-br (holding the bridges) and
// tag-<clock>, and defines:
//   start NAME      starts the clock's ptp4l (announces every second, receipt time-out 3,
//                   its log with -m in dir/NAME.log), its PID in pid_NAME;
//   monitor BRIDGE...  starts the service capturing on each BRIDGE, management every interval
//                   s, its log in $log (dir/service-BRIDGE.log, the last BRIDGE, whose capture
//                   starts last: what it hears first is logged once the start is over), its
//                   output in dir/service-BRIDGE.out; with $api_port set, its API on that port;
//   stop_monitor    ends it and prints "status=<exit status>";
//   await S PATTERN waits up to S s until the log, past the mark, holds PATTERN;
//   die NAME        kills the clock and marks the log and the time;
//   took KEY S PATTERN  awaits PATTERN and prints "KEY=<ms since the mark>" or "KEY=none";
//   since PATTERN   prints the log's lines past the mark that hold PATTERN, each after "log: ".
// Clocks go on exiting with the script's namespaces (the caller's NetnsGuard).
inline std::string labScript(const std::string& tag, const TempDir& dir, const std::vector<const char*>& bridges,
                             const std::vector<LabClock>& clocks, int managementInterval)
{
    std::string script = "set +e\nip netns add " + tag + "-br\nip -n " + tag + "-br link set lo up\n";
    for (const char* bridge : bridges)
        script += "ip -n " + tag + "-br link add " + bridge + " type bridge stp_state 0 forward_delay 0 mcast_snooping 0\n" +
                  "ip -n " + tag + "-br link set " + bridge + " up\n";
    for (const LabClock& c : clocks) {
        const std::string ns = tag + "-" + c.name;
        writeFile(dir.file(std::string(c.name) + ".cfg"),
                  std::string("[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval -2\n"
                              "logAnnounceInterval 0\nlogMinDelayReqInterval -2\nannounceReceiptTimeout 3\n"
                              "priority1 ") +
                      c.priority1 + "\nslaveOnly " + c.slaveOnly + "\nuds_address /run/" + ns + "\n");
        script += "ip netns add " + ns + "\nip -n " + ns + " link set lo up\n";
        std::string interfaces;
        for (const LabPort& p : c.ports) {
            script += "ip link add e-" + std::string(p.name) + " netns " + ns + " address " + p.mac +
                      " type veth peer name p-" + p.name + " netns " + tag + "-br\n" + "ip -n " + tag + "-br link set p-" +
                      p.name + " master " + p.bridge + " up\nip -n " + ns + " link set e-" + p.name + " up\n";
            interfaces += std::string(" -i e-") + p.name;
        }
        script += "start_" + std::string(c.name) + "() { ip netns exec " + ns + " ptp4l" + interfaces + " -S -2 -m -f " +
                  dir.file(std::string(c.name) + ".cfg") + " >>" + dir.file(std::string(c.name) + ".log") +
                  " 2>&1 & pid_" + c.name + "=$!; disown; }\n";
    }
    script += "start() { start_$1; }\n"
              "ms() { echo $(($(date +%s%N) / 1000000)); }\n"
              "monitor() {\n"
              "  local last=${@: -1}; log=" + dir.path() + "/service-$last.log; : >$log; mark\n"
              "  local ifs='' api='{\"http\": {\"enabled\": false}}' b\n"
              "  for b in \"$@\"; do ifs=\"$ifs${ifs:+, }{\\\"name\\\": \\\"$b\\\", \\\"management\\\": {\\\"enabled\\\": true,"
              " \\\"interval\\\": " + std::to_string(managementInterval) + "}}\"; done\n"
              "  [ -n \"${api_port:-}\" ] && api=\"{\\\"http\\\": {\\\"enabled\\\": true, \\\"port\\\": $api_port}}\"\n"
              "  printf '{\"logging\": {\"standardStreams\": {\"enabled\": false}, \"syslog\": {\"enabled\": false},"
              " \"file\": {\"enabled\": true, \"severity\": \"info\", \"filename\": \"%s\"}},"
              " \"api\": %s, \"capture\": {\"interfaces\": [%s], \"initDuration\": 0}}' $log \"$api\" \"$ifs\" >" +
              dir.path() + "/config-$last.json\n"
              "  ip netns exec " + tag + "-br " + QV_BINARY_DIR + "/quorvane-service -c " + dir.path() +
              "/config-$last.json -s " + dir.path() + "/store-$last.json </dev/null >" + dir.path() +
              "/service-$last.out 2>&1 & svc=$!\n"
              "}\n"
              "stop_monitor() { kill -TERM $svc; for i in $(seq 100); do kill -0 $svc 2>/dev/null || break; sleep 0.1; "
              "done; wait $svc; echo status=$?; }\n"
              "mark() { from=$(wc -l <$log); t0=$(ms); }\n"
              "await() { local end=$(($(date +%s) + $1)); while [ $(date +%s) -lt $end ]; do\n"
              "  tail -n +$((from + 1)) $log | grep -q \"$2\" && return 0; sleep 0.1; done; return 1; }\n"
              "die() { eval kill -9 \\$pid_$1; mark; }\n"
              "took() { if await $2 \"$3\"; then echo $1=$(($(ms) - t0)); else echo $1=none; fi; }\n"
              "since() { tail -n +$((from + 1)) $log | grep \"$1\" | sed 's/^/log: /'; }\n";
    return script;
}

// What the script printed as "key=<ms>", in seconds; -1 when it printed "key=none" or nothing.
inline double labSeconds(const std::string& result, const std::string& key)
{
    std::size_t at = result.rfind(key + "=", 0) == 0 ? 0 : result.find("\n" + key + "=");
    if (at == std::string::npos)
        return -1;
    at += result[at] == '\n';
    const std::string value = result.substr(at + key.size() + 1, result.find('\n', at) - at - key.size() - 1);
    return value == "none" || value.empty() ? -1 : std::atof(value.c_str()) / 1000.0;
}

// The lines the script's "since" printed, without their "log: ".
inline std::vector<std::string> labLines(const std::string& result)
{
    std::vector<std::string> lines;
    for (std::size_t at = result.find("log: "); at != std::string::npos; at = result.find("log: ", at + 1))
        if (at == 0 || result[at - 1] == '\n')
            lines.push_back(result.substr(at + 5, result.find('\n', at) - at - 5));
    return lines;
}

} // namespace qv2::test
