// The supervision response records: their "not reported" defaults and deep copies.
#include <gtest/gtest.h>

#include "supervision/SupervisionResponse.h"

using namespace qv2;
using namespace qv2::supervision;

namespace {

// Fixes what a response record holds before anything has been parsed into it, when parent data
// counts as present, and that a copied response shares nothing with its source. The defaults
// matter because other code tells "not reported" from a real value by them: where 0 is a valid
// reading, the default is another value or a separate flag. A changed default therefore changes
// what later checks take as missing.
TEST(SupervisionResponse, Defaults)
{
    const SupervisionResponse response;
    EXPECT_EQ(response.owner, nullptr);
    EXPECT_TRUE(response.address.empty());
    EXPECT_EQ(response.interval, 60u);
    EXPECT_EQ(response.interfaceType, -1);
    // Segment and VLAN use 0xFFFF for "not reported", whereas port numbers use 0xFFFE; the two
    // markers must not be mixed up.
    EXPECT_EQ(response.segmentID, 0xFFFF);
    EXPECT_TRUE(response.data.is_null());
    EXPECT_TRUE(response.clocks.empty());
    EXPECT_TRUE(response.portConfigs.empty());

    const SupervisedClock clock;
    EXPECT_EQ(clock.type, 0);
    EXPECT_EQ(clock.localQuality, ClockQuality{});
    // Same marker as an unset port number, so a clock without a slave port does not point to a
    // numbered one.
    EXPECT_EQ(clock.slavePort, 0xFFFE);
    EXPECT_TRUE(clock.ports.empty());
    EXPECT_TRUE(isClockIdentityEmpty(clock.clockIdentity()));
    for (const std::string* text : {&clock.parentAddress, &clock.manufacturer, &clock.modelName,
                                    &clock.hardwareRevision, &clock.softwareRevision, &clock.firmwareRevision,
                                    &clock.hostName})
        EXPECT_TRUE(text->empty());

    const ParentData parent;
    EXPECT_EQ(parent.parentPortIdentity, (PortIdentity{{}, 0xFFFE}));
    EXPECT_FALSE(parent.parentStats);
    EXPECT_EQ(parent.observedParentOffsetScaledLogVariance, 0);
    EXPECT_EQ(parent.observedParentClockPhaseChangeRate, 0);
    // The combined value is 0 exactly when each field is 0; a failure does not show which one
    // differs.
    EXPECT_EQ(parent.grandmasterPriority1 | parent.grandmasterClockClass | parent.grandmasterClockAccuracy |
                  parent.grandmasterClockVariance | parent.grandmasterPriority2,
              0);
    EXPECT_FALSE(parent.isPresent());

    const SupervisedPort port;
    EXPECT_EQ(port.portNumber, 0xFFFE);
    EXPECT_EQ(port.segmentID, 0xFFFF);
    EXPECT_EQ(port.portState, -1);
    EXPECT_EQ(port.delayMechanism, 0);
    EXPECT_EQ(port.timestampMechanism, 0);
    EXPECT_EQ(port.transport, 0);
    EXPECT_EQ(port.vlanID, 0xFFFF);
    EXPECT_EQ(port.version, 0);
    EXPECT_EQ(port.sdoID, 0);
    // Domain 0 is a valid domain, so the default has to lie outside 0 to 255.
    EXPECT_EQ(port.domainNumber, -1);
    EXPECT_TRUE(port.address.empty() && port.subdomainName.empty() && port.parentAddress.empty());
    // A measured offset or path delay can really be 0, so the flag and not the numbers tells
    // whether the data was reported.
    EXPECT_FALSE(port.current.valid);
    EXPECT_EQ(port.current.stepsRemoved, 0);
    EXPECT_EQ(port.current.offsetFromMaster, 0);
    EXPECT_EQ(port.current.meanPathDelay, 0);
    EXPECT_FALSE(port.timeProperties.valid);
    EXPECT_EQ(port.timeProperties.currentUtcOffset, 0);
    EXPECT_EQ(port.timeProperties.flags, 0);
    EXPECT_EQ(port.timeProperties.timeSource, 0);
    EXPECT_EQ(port.localQuality, ClockQuality{});
    EXPECT_FALSE(port.parent.isPresent());
    // The same -8 that the rate conversion returns for text it cannot use, so an unreadable rate
    // looks like one that was not reported.
    EXPECT_EQ(port.logSyncInterval, -8);
    EXPECT_EQ(port.logAnnounceInterval, -8);
    EXPECT_EQ(port.logMinDelayReqInterval, -8);
    EXPECT_EQ(port.announceReceiptTimeout, 255);

    const PortConfig config;
    EXPECT_TRUE(config.name.empty());
    EXPECT_EQ(config.slot, -1);
    EXPECT_EQ(config.module, -1);
    EXPECT_EQ(config.port, -1);
    EXPECT_EQ(config.subport, -1);
    EXPECT_EQ(config.clockID, ClockIdentity{});
    // Index 0 means that the name gave no usable index, as for "EthernetX" in the name tests.
    EXPECT_EQ(config.interfaceIndex, 0);
    EXPECT_TRUE(config.properties.empty());
}

TEST(SupervisionResponse, ParentDataPresence)
{
    struct Case {
        ClockIdentity identity;
        bool present;
    };
    // One bit in the last byte is enough to count as present, while 0xFF and 0xFE in the middle
    // bytes are not.
    const Case cases[] = {
        {{0, 0, 0, 0xFF, 0xFE, 0, 0, 0}, false},  // bytes 3 and 4 do not count
        {{0, 0, 0, 0, 0, 0, 0, 1}, true},
        {{0x00, 0x1b, 0x21, 0xFF, 0xFE, 0x4a, 0x5c, 0x10}, true},
    };
    for (const Case& c : cases) {
        ParentData parent;
        // Nothing else is set, so presence depends on the grandmaster's identity alone and not on
        // priorities or the parent port.
        parent.grandmasterIdentity = c.identity;
        EXPECT_EQ(parent.isPresent(), c.present);
    }
}

TEST(SupervisionResponse, CopiesAreDeep)
{
    SupervisionResponse original;
    // The inner list becomes a JSON array, since its elements are not key and value pairs.
    original.data = {{"ports", {1, 2}}};
    SupervisedClock clock;
    // The new ports are default ones, so each carries number 0xFFFE until a test changes it.
    clock.ports.resize(3);
    original.clocks.push_back(clock);
    PortConfig config;
    config.properties["transport"] = "ipv4";
    original.portConfigs.push_back(config);

    SupervisionResponse copy = original;
    copy.data["ports"].push_back(3);
    // Changes a value inside an element and then the length of the list, so sharing at either
    // level would show in the original.
    copy.clocks[0].ports[0].portNumber = 1;
    copy.clocks[0].ports.pop_back();
    copy.portConfigs[0].properties["transport"] = "ipv6";

    // The original must keep its 2 array elements, 3 ports, default port number and "ipv4",
    // although the copy changed each of them.
    EXPECT_EQ(original.data["ports"].size(), 2u);
    EXPECT_EQ(original.clocks[0].ports.size(), 3u);
    EXPECT_EQ(original.clocks[0].ports[0].portNumber, 0xFFFE);
    EXPECT_EQ(original.portConfigs[0].properties["transport"], "ipv4");
}

} // namespace
