// Cisco Nexus answers beyond the fixture: the interface list as one row or many, the two
// queries, port answers that do not belong, the required clock keys, and the values of
// the port rows.
#include <gtest/gtest.h>

#include <limits>

#include "core/ConfigVocabulary.h"
#include "supervision/SupervisionResponse.h"
#include "support/SupervisionRecordDump.h"

namespace cisco_nexus_answers_test {

using namespace qv2::test;
using qv2::ApplianceType;
using qv2::supervision::PortConfig;
using qv2::supervision::SupervisedClock;
using qv2::supervision::SupervisionResponse;
using nlohmann::json;

// patch holds the JSON Patch steps that turn the fixture into the case; expected names only the
// members the case is about. An empty object in a list of ports keeps a position without checking
// anything there.
struct NexusVariant {
    const char* what;
    json patch;
    json expected;  // a part of the records' dump
};

// A remove step carries no value. For the other kinds a forgotten value would be written into the
// answer as JSON null, the default.
json nexusStep(const char* kind, const std::string& path, json value = nullptr)
{
    json step = {{"op", kind}, {"path", path}};
    if (std::string(kind) != "remove")
        step["value"] = std::move(value);
    return step;
}

// A key of the row answering the port command of interface 1/<port>.
std::string nexusRowKey(const char* port, const char* key)
{
    // A slash inside a key is written ~1 in a JSON Pointer, because a plain one would start the
    // next level. nexusRowKey("2", "state") reaches the key "show ptp port interface ethernet 1/2"
    // and then TABLE_ptp, ROW_ptp and state.
    return std::string("/show ptp port interface ethernet 1~1") + port + "/TABLE_ptp/ROW_ptp/" + key;
}

json nexusPorts(std::initializer_list<json> ports)
{
    return {{"clocks", {{{"ports", json(ports)}}}}};
}

// What a missing or unusable domain-id leads to: no clock, and a response marked incomplete. The
// rows cover the key removed, -1, 4294967295 and the text "24".
const json noNexusClock = {{"clocks", json::array()}, {"isComplete", false}};

TEST(CiscoNexusAnswers, Variants)
{
    // The offset is kept multiplied by 65536, so -12 becomes -786432 and a text near -1e20 cannot
    // fit signed 64 bits. It must end at this lowest value; a wrapped product could come out as a
    // small or even positive offset.
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    // The row replaces the rows of both list commands, so that the two agree on Eth1/1 as the one
    // interface.
    const json firstRow = {{"ptp-ifindex", "Eth1/1"}, {"state", "Slave"}, {"transport", "ipv4"}};
    // Shared by the rows whose time source is not read: the number 160, "A0" and "0xA" leave 0 at
    // the first port, while "0xA0" is read as hexadecimal, 10 * 16 = 160.
    const json timeSource = nexusPorts({{{"timeProperties", {{"timeSource", 0}}}}, json::object(), json::object()});
    // The fixture's port 1 is the slave, so the rows that drop it and check slavePort expect
    // 0xFFFE, no slave port. An interface can stay in portConfigs without a port, then with
    // interfaceIndex 0: with port-num 1 in both of the first two answers the indexes are 1, 0, 3.
    // The timestampMechanism values are 1 for one-step, 2 for two-step and 0 for the disabled
    // port.
    const NexusVariant variants[] = {
        {"ROW_ptp as one object: one interface",
         {nexusStep("replace", "/show ptp detail/TABLE_ptp/ROW_ptp", firstRow),
          nexusStep("replace", "/show ptp brief/TABLE_ptp/ROW_ptp", firstRow)},
         {{"clocks", {{{"ports", {{{"portNumber", 1}}}}}}},
          {"portConfigs", {{{"name", "Eth1/1"}, {"interfaceIndex", 1}}}}}},
        {"vlan 1 is not taken", {nexusStep("replace", nexusRowKey("1", "vlan"), 1)},
         nexusPorts({{{"vlanID", 0xFFFF}}, json::object(), json::object()})},
        {"device type other than bc: no clock, the interfaces still learned",
         {nexusStep("replace", "/show ptp clock/device-type", "tc")},
         {{"clocks", json::array()}, {"portConfigs", {json::object(), json::object(), json::object()}}}},
        {"no domain-id: no clock", {nexusStep("remove", "/show ptp clock/domain-id")}, noNexusClock},
        {"domain-id -1: no clock", {nexusStep("replace", "/show ptp clock/domain-id", -1)}, noNexusClock},
        {"domain-id with all 32 bits: no clock", {nexusStep("replace", "/show ptp clock/domain-id", 4294967295u)},
         noNexusClock},
        {"domain-id as text: no clock", {nexusStep("replace", "/show ptp clock/domain-id", "24")}, noNexusClock},
        {"time source 0xA0", {nexusStep("replace", "/show ptp time-property/time-source", "0xA0")},
         nexusPorts({{{"timeProperties", {{"timeSource", 160}}}}, json::object(), json::object()})},
        {"time source as a number is not read", {nexusStep("replace", "/show ptp time-property/time-source", 160)},
         timeSource},
        {"time source without 0x is not read", {nexusStep("replace", "/show ptp time-property/time-source", "A0")},
         timeSource},
        {"time source shorter than four characters is not read",
         {nexusStep("replace", "/show ptp time-property/time-source", "0xA")}, timeSource},
        {"chassis text without cisco", {nexusStep("replace", "/show hardware/chassis_id", "Nexus 3048 Chassis ")},
         {{"clocks", {{{"modelName", "Nexus 3048"}}}}}},
        {"master ports two-step", {nexusStep("replace", "/show ptp clock/master-clock-oper", "Two-Step")},
         nexusPorts({{{"timestampMechanism", 2}}, {{"timestampMechanism", 2}}, {{"timestampMechanism", 2}}})},
        {"without the operating modes every port is one-step",
         {nexusStep("remove", "/show ptp clock/master-clock-oper"), nexusStep("remove", "/show ptp clock/slave-clock-oper")},
         nexusPorts({{{"timestampMechanism", 1}}, {{"timestampMechanism", 1}}, {{"timestampMechanism", 1}}})},
        {"a disabled port keeps no timestamp mechanism", {nexusStep("replace", nexusRowKey("2", "state"), "Disabled")},
         nexusPorts({json::object(), {{"portState", 3}, {"timestampMechanism", 0}}, json::object()})},
        {"two port answers with the same port-num: the first one counts",
         {nexusStep("replace", nexusRowKey("2", "port-num"), 1)},
         {{"clocks", {{{"ports", {{{"portNumber", 1}, {"portState", 9}}, {{"portNumber", 3}}}}}}},
          {"portConfigs", {{{"interfaceIndex", 1}}, {{"interfaceIndex", 0}}, {{"interfaceIndex", 3}}}}}},
        {"a port answer naming another interface is skipped",
         {nexusStep("replace", nexusRowKey("2", "intf-name"), "Eth1/9")},
         {{"clocks", {{{"ports", {{{"portNumber", 1}}, {{"portNumber", 3}}}}}}}}},
        {"a port answer of another clock is skipped",
         {nexusStep("replace", nexusRowKey("1", "clock-id"), "00:3a:7d:ff:fe:21:43:66")},
         {{"clocks", {{{"slavePort", 0xFFFE}, {"ports", {{{"portNumber", 2}}, {{"portNumber", 3}}}}}}}}},
        {"a port answer whose row is an array is skipped",
         {nexusStep("replace", "/show ptp port interface ethernet 1~12/TABLE_ptp/ROW_ptp", json::array({json::object()}))},
         {{"clocks", {{{"ports", {{{"portNumber", 1}}, {{"portNumber", 3}}}}}}}}},
        {"an unknown port state drops the port",
         {nexusStep("replace", nexusRowKey("1", "state"), "Bogus")},
         {{"clocks", {{{"slavePort", 0xFFFE}, {"ports", {{{"portNumber", 2}}, {{"portNumber", 3}}}}}}},
          {"portConfigs", {{{"interfaceIndex", 0}}, {{"interfaceIndex", 2}}, {{"interfaceIndex", 3}}}}}},
        {"an offset text beyond the scaled range saturates",
         {nexusStep("replace", "/show ptp clock/offset-from-master", "-99999999999999999999")},
         nexusPorts({{{"current", {{"offsetFromMaster", bottom}}}}, json::object(), json::object()})},
        {"an offset given as an integer",
         {nexusStep("replace", "/show ptp clock/offset-from-master", -12)},
         nexusPorts({{{"current", {{"offsetFromMaster", -12 * 65536}}}}, json::object(), json::object()})},
        {"without peer-mean-path-delay the delay is 0",
         {nexusStep("remove", nexusRowKey("1", "peer-mean-path-delay"))},
         nexusPorts({{{"current", {{"valid", true}, {"meanPathDelay", 0}}}}, json::object(), json::object()})},
        {"without steps-removed no port has valid current data",
         {nexusStep("remove", "/show ptp clock/steps-removed")},
         nexusPorts({{{"current", {{"valid", false}, {"meanPathDelay", 0}}}},
                     {{"current", {{"valid", false}}}},
                     {{"current", {{"valid", false}}}}})},
    };
    // The two types share the fixture and the expectations; the message names the type because
    // each row runs once for each.
    for (const std::int32_t type : {ApplianceType::ciscoNexusLegacy, ApplianceType::ciscoNexus})
        for (const NexusVariant& variant : variants) {
            const json dump = parsedFixtureDump("cisco-nexus", type, variant.patch);
            EXPECT_EQ(jsonSubsetMismatch(dump, variant.expected), "") << variant.what << ", type " << type;
        }
}

TEST(CiscoNexusAnswers, InterfacesFirstThenPorts)
{
    const json fixture = loadSupervisionFixture("cisco-nexus");
    auto appliance = makeFixtureAppliance(ApplianceType::ciscoNexus);
    // Each call makes a fresh response, but the appliance is shared: its portConfigs at the time
    // of the call decide how many commands are answered. owner, interfaceType and data are set
    // before parse() works on them. owner is a plain pointer, so the appliance must outlive the
    // responses that use it.
    const auto parseOnce = [&] {
        SupervisionResponse response;
        response.owner = appliance.get();
        response.interfaceType = 1;
        response.data = answerFromFixture(*appliance, fixture);
        response.parse();
        return response;
    };

    // The first query only learns the three interfaces.
    SupervisionResponse first = parseOnce();
    // Five commands are fixed; with no interface stored nothing is added to them.
    EXPECT_EQ(first.data.size(), 5u);
    EXPECT_TRUE(first.clocks.empty());
    ASSERT_EQ(first.portConfigs.size(), 3u);
    // Does by hand what an update does with a new list. Without it the next call would again get
    // five answers and only learn the interfaces once more.
    appliance->portConfigs = first.portConfigs;

    // Asked again with a port command per interface: the clock and its ports.
    SupervisionResponse second = parseOnce();
    EXPECT_EQ(second.data.size(), 8u);
    ASSERT_EQ(second.clocks.size(), 1u);
    EXPECT_EQ(second.clocks[0].ports.size(), 3u);

    // A stored interface the switch no longer has: its command fails and keeps its place
    // as null; the list differs from the switch's three, which the update stores and asks
    // for again.
    SupervisedClock none;
    appliance->portConfigs.push_back(PortConfig(ApplianceType::ciscoNexus, none, "Eth1/9"));
    SupervisionResponse longer = parseOnce();
    // Five fixed answers, three for the known interfaces at positions 5 to 7, and Eth1/9 at 8. The
    // size is asserted so that data[8] exists.
    ASSERT_EQ(longer.data.size(), 9u);
    EXPECT_TRUE(longer.data[8].is_null());
    EXPECT_TRUE(longer.clocks.empty());
    EXPECT_EQ(longer.portConfigs.size(), 3u);
}

TEST(CiscoNexusAnswers, InterfaceListIsBounded)
{
    // Each interface costs a command in the next request: a list of 5,000 asks for 1,024.
    json fixture = loadSupervisionFixture("cisco-nexus");
    json rows = json::array();
    for (int i = 0; i < 5000; ++i)
        rows.push_back({{"ptp-ifindex", "Eth1/" + std::to_string(i + 1)}, {"state", "Master"}});
    // Both lists get all the rows, so the 1,024 comes from the limit and not from one list being
    // shorter.
    for (const char* command : {"show ptp brief", "show ptp detail"})
        fixture[command]["TABLE_ptp"]["ROW_ptp"] = rows;
    auto appliance = makeFixtureAppliance(ApplianceType::ciscoNexus);
    SupervisionResponse response;
    response.owner = appliance.get();
    response.interfaceType = 1;
    response.data = answerFromFixture(*appliance, fixture);
    response.parse();
    ASSERT_EQ(response.portConfigs.size(), 1024u);
    // The last name shows that the first 1,024 rows are kept, in their order. The size is asserted
    // before, since back() on an empty vector is undefined.
    EXPECT_EQ(response.portConfigs.back().name, "Eth1/1024");
}

} // namespace cisco_nexus_answers_test
