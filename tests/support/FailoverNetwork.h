// Three ptp4l clocks on one bridge, each in a namespace of its own: A (priority1 100)
// grandmaster, B (150) its successor, C (255) slave only. The test kills A ($gm) to see
// B take over.
#pragma once

#include <string>

#include "support/TestSupport.h"

namespace qv2::test {

// One free-running ptp4l clock of a bridged network.
struct BridgedClock {
    const char* name;
    const char* priority1;
    const char* slaveOnly;
    const char* mac;
};

// Shell lines that build the namespaces tag-br (a bridge) and tag-<name> for each clock,
// joined to the bridge by a veth pair e-<name>/p-<name>, and write each clock's
// configuration into dir (announces every 2^logAnnounceInterval s). They start nothing.
template <typename Clocks>
std::string bridgedClocksScript(const std::string& tag, const TempDir& dir, const Clocks& clocks,
                                int logAnnounceInterval)
{
    std::string script = "set -e\nip netns add " + tag + "-br\nip -n " + tag + "-br link add br0 type bridge\n" +
                         "ip -n " + tag + "-br link set lo up\n";
    for (const auto& c : clocks) {
        const std::string ns = tag + "-" + c.name;
        writeFile(dir.file(std::string(c.name) + ".cfg"),
                  std::string("[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval -2\n"
                              "logAnnounceInterval ") +
                      std::to_string(logAnnounceInterval) +
                      "\nlogMinDelayReqInterval -2\nannounceReceiptTimeout 3\npriority1 " + c.priority1 +
                      "\nslaveOnly " + c.slaveOnly + "\nuds_address /run/" + ns + "\n");
        script += "ip netns add " + ns + "\n";
        script += "ip link add e-" + std::string(c.name) + " netns " + ns + " address " + c.mac +
                  " type veth peer name p-" + c.name + " netns " + tag + "-br\n";
        script += "ip -n " + tag + "-br link set p-" + c.name + " master br0 up\n";
        script += "ip -n " + ns + " link set e-" + c.name + " up\n";
    }
    return script + "ip -n " + tag + "-br link set br0 up\n";
}

// A shell script that builds the namespaces tag-a, tag-b, tag-c and tag-br and starts the
// three ptp4l (their configurations written into dir); it leaves A's PID in $gm.
inline std::string failoverNetworkScript(const std::string& tag, const TempDir& dir)
{
    const BridgedClock clocks[] = {{"a", "100", "0", "02:51:00:00:00:0a"},
                                   {"b", "150", "0", "02:51:00:00:00:0b"},
                                   {"c", "255", "1", "02:51:00:00:00:0c"}};
    std::string script = bridgedClocksScript(tag, dir, clocks, -2);
    for (const auto& c : clocks)
        script += "ip netns exec " + tag + "-" + c.name + " ptp4l -i e-" + c.name + " -S -2 -f " +
                  dir.file(std::string(c.name) + ".cfg") + " >/dev/null 2>&1 &\n" +
                  (c.name[0] == 'a' ? "gm=$!\n" : "");
    return script;
}

} // namespace qv2::test
