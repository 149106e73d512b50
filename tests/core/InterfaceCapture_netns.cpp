// The settings of a live capture as read from an "interfaces" object, on a veth interface
// in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <memory>

#include "capture/Capture.h"
#include "capture/PtpVocabulary.h"
#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;

TEST(InterfaceCapture, SettingsReadFromTheInterfaceObject)
{
    if (auto why = netnsSkipReason(); !why.empty())
        QV_LIVE_SKIP() << why;
    // Unnamed, so it goes with the process: nothing to clean up, the host left alone.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    int status = -1;
    run("ip link add qvd type veth peer name qve && ip addr add 10.79.0.1/24 dev qvd && ip link set qve up && "
        "ip link set qvd up",
        &status);
    ASSERT_EQ(status, 0);
    TempDir dir;
    const json interfaces = json::array({
        {{"name", "qvd"},
         {"alias", "first"},
         {"segmentID", 7u},  // unsigned, as parsed from a file
         {"subdomainFilter", "any"},
         {"domainFilter", 3},
         {"versionFilter", "PTPv2"},
         {"protocolFilter", "IEEE 802.3"},
         {"addressFilter", {"10.0.0.1", "no address"}},
         {"messageFilter", {"sync", "management"}},
         {"actionFilter", "get"}},
        {{"name", "qvd"}, {"segmentID", 70000u}, {"subdomainFilter", "_ALT"}, {"domainFilter", "3"}, {"addressFilter", 5}},
    });
    // Deleted however the checks end: a service left capturing would outlive the test.
    std::unique_ptr<Quorvane> service(new Quorvane(0, 0));
    service->setConfig({{"logging",
                         {{"standardStreams", {{"enabled", false}}},
                          {"syslog", {{"enabled", false}}},
                          {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}}},
                        {"api", {{"http", {{"enabled", false}}}}},
                        {"capture", {{"interfaces", interfaces}, {"initDuration", 0}}}},
                       "");
    service->applyConfig(0);
    {
        std::lock_guard state(service->stateMutex);
        ASSERT_EQ(service->captures.size(), 2u) << readFile(dir.file("log"));
        const capture::Capture& first = *service->captures.at(0);
        EXPECT_EQ(first.alias, "first");
        EXPECT_EQ(first.segmentID, 7);
        EXPECT_EQ(first.subdomainFilter, "");  // "any" filters nothing
        EXPECT_EQ(first.domainFilter, 3);
        EXPECT_EQ(first.versionFilter, PtpVersion::v2);
        EXPECT_EQ(first.protocolFilter, Transport::ieee8023);
        EXPECT_EQ(first.addressFilter, (std::vector<std::string>{"10.0.0.1"}));
        std::array<bool, 16> kinds{};
        kinds[MessageKind::sync] = kinds[MessageKind::management] = true;
        EXPECT_EQ(first.messageFilter, kinds);
        EXPECT_EQ(first.actionFilter, ManagementAction::get);
        // Values of the wrong type keep their defaults.
        const capture::Capture& second = *service->captures.at(1);
        EXPECT_EQ(second.segmentID, 0xFFFF);
        EXPECT_EQ(second.subdomainFilter, "_ALT");
        EXPECT_EQ(second.domainFilter, -1);
        EXPECT_TRUE(second.addressFilter.empty());
        kinds.fill(true);
        EXPECT_EQ(second.messageFilter, kinds);
        EXPECT_EQ(second.actionFilter, ManagementAction::invalid);
    }
    service.reset();
}

} // namespace
} // namespace qv2::test
