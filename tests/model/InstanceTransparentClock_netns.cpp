// A real peer-to-peer transparent clock between a grandmaster and a slave: three ptp4l in
// network namespaces of their own (grandmaster | TC with two ports | slave), tcpdump on the
// slave's link, and the capture filed into "current". Only the TC may be taken for one: the
// slave answers the TC's peer-delay requests too, but never passes on another clock's syncs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "support/PacketFiles.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

// Writes three ptp4l configurations and one bash script into a temporary directory, runs the
// script to its end, then files the capture it leaves into a Quorvane made for this test and
// checks the device types. The script and the checks share only files and the script's output, so
// the capture must be complete before it is read. Daemon logs are attached to most checks, since a
// daemon that failed to start shows up there first.
TEST(TransparentClock, OnlyThePeerToPeerTransparentClockIsMarked)
{
    if (auto why = netnsSkipReason({"ptp4l", "tcpdump"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    // The process id keeps the namespaces and sockets of concurrent runs apart.
    const std::string tag = "qvtc" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-g", "-t", "-s"});
    const std::string g = tag + "-g", t = tag + "-t", s = tag + "-s";
    // With free_running no daemon adjusts the clock, which matters because all three share the
    // host's. An interval of -2 is 2^-2 = 0.25 s, so the announce time-out is 3 x 0.25 = 0.75 s,
    // well within the recording time.
    const std::string common = "[global]\nfree_running 1\ntime_stamping software\nnetwork_transport L2\n"
                               "delay_mechanism P2P\nlogSyncInterval -2\nlogAnnounceInterval -2\n"
                               "logMinPdelayReqInterval -2\nannounceReceiptTimeout 3\n";
    // Network namespaces don't separate the file system, so each daemon needs its own socket path
    // under /run.
    writeFile(dir.file("g.cfg"), common + "priority1 100\nuds_address /run/" + g + "\n");
    writeFile(dir.file("t.cfg"), common + "clock_type P2P_TC\nuds_address /run/" + t + "\n");
    writeFile(dir.file("s.cfg"), common + "slaveOnly 1\nuds_address /run/" + s + "\n");
    const std::string pcapFile = dir.file("capture.pcap");
    std::string script = "set -e\n";
    for (const std::string& ns : {g, t, s})
        script += "ip netns add " + ns + "\nip -n " + ns + " link set lo up\n";
    // The fixed addresses make the clock identities predictable: ptp4l puts fffe in the middle of
    // its first port's MAC, so 02:53:00:00:00:01 becomes 025300fffe000001.
    script += "ip link add g0 netns " + g + " address 02:53:00:00:00:01 type veth peer name t1 netns " + t +
              " address 02:53:00:00:00:02\n";
    script += "ip link add t2 netns " + t + " address 02:53:00:00:00:03 type veth peer name s0 netns " + s +
              " address 02:53:00:00:00:04\n";
    script += "ip -n " + g + " link set g0 up\nip -n " + t + " link set t1 up\nip -n " + t + " link set t2 up\n";
    script += "ip -n " + s + " link set s0 up\n";
    // Up to here a failed command ends the script before "done"; from here on an exit status no
    // longer matters.
    script += "set +e\n";
    script += "ip netns exec " + s + " tcpdump -i s0 --immediate-mode -s 0 -U -Z root -w " + pcapFile +
              " 'ether proto 0x88f7' >" + dir.file("tcpdump.log") + " 2>&1 &\ndump=$!\n";
    // Waits up to 50 x 0.1 s = 5 s for tcpdump to listen, so that the daemons' first messages are
    // captured too.
    script += "for i in $(seq 50); do grep -q 'listening on' " + dir.file("tcpdump.log") +
              " && break; sleep 0.1; done\n";
    script += "ip netns exec " + t + " ptp4l -f " + dir.file("t.cfg") + " -i t1 -i t2 -m >" + dir.file("t.log") +
              " 2>&1 &\n";
    script += "ip netns exec " + s + " ptp4l -f " + dir.file("s.cfg") + " -i s0 -m >" + dir.file("s.log") +
              " 2>&1 &\n";
    script += "ip netns exec " + g + " ptp4l -f " + dir.file("g.cfg") + " -i g0 -m >" + dir.file("g.log") +
              " 2>&1 &\n";
    // Eight seconds hold about 32 sync intervals. The wait lets tcpdump finish the file before the
    // script returns.
    script += "sleep 8\nkill -INT $dump\nwait $dump\necho done\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    const std::string logs = readFile(dir.file("t.log")) + readFile(dir.file("s.log")) + readFile(dir.file("g.log"));
    ASSERT_NE(result.find("done"), std::string::npos) << result << logs;

    // Deleted however the checks end.
    std::unique_ptr<Quorvane> service(new Quorvane(0, 0));
    service->memoryStore = new MemoryStore(64ull << 20, 1ull << 20);
    service->initFinished = true;
    // Must precede the filing: instances made during an import start no watchdog thread that could
    // change their states.
    service->fileImport = true;
    fileCapture(service->current, pcapFile, "veth");
    {
        // Held while the model's pointers are used, and released with this block before the
        // service is destroyed.
        auto lock = lockData();
        model::Device* grandmaster = service->current.findDevice(model::parseClockIdentity("025300fffe000001"));
        // The relay's identity comes from t1, its first port, although the capture sees it through
        // t2 (…03).
        model::Device* relay = service->current.findDevice(model::parseClockIdentity("025300fffe000002"));
        model::Device* slave = service->current.findDevice(model::parseClockIdentity("025300fffe000004"));
        ASSERT_NE(grandmaster, nullptr) << logs;
        ASSERT_NE(relay, nullptr) << logs;
        ASSERT_NE(slave, nullptr) << logs;
        EXPECT_EQ(relay->type, model::DeviceType::transparentClock) << logs;
        EXPECT_NE(slave->type, model::DeviceType::transparentClock);
        EXPECT_NE(grandmaster->type, model::DeviceType::transparentClock);
        // The slave's port keeps the state its own traffic gives it.
        model::Instance* port = service->current.findInstance(slave->clockIdentity, 1, nullptr);
        ASSERT_NE(port, nullptr);
        EXPECT_NE(port->portState, PortState::enabled);
    }
    service.reset();
}

} // namespace
} // namespace qv2::test
