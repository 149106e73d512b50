// Arista EOS answers beyond the fixture: interface names and the slave port, duplicate
// indices, the PTP modes, the MAC-derived identity, parent and time properties, and the
// shape checks of the eight answers.
#include <gtest/gtest.h>

#include <limits>

#include "core/ConfigVocabulary.h"
#include "supervision/SupervisionResponse.h"
#include "support/SupervisionRecordDump.h"

namespace arista_eos_answers_test {

using namespace qv2::test;
using qv2::ApplianceType;
using nlohmann::json;

// Checks how the answers of an Arista EOS appliance become clock, port and PortConfig records.
// Variants patches the fixture once per row, has it parsed and compares the dump with the part of
// the records that the row names. ShapeOfTheEightAnswers goes without the dump: it fills a
// SupervisionResponse by hand, calls parse() and counts the clocks, which must fall to none when
// the number, type or transport of the answers is wrong. Offsets and delays are expected in
// nanoseconds times 65536, and port numbers are indices derived from the interface names.
struct AristaVariant {
    const char* what;
    // A JSON Patch array, applied in the order written. In a path, ~1 stands for a slash inside a
    // key, so Ethernet1~112 addresses Ethernet1/12 and Ethernet0~13~11 addresses Ethernet0/3/1.
    json patch;
    json expected;  // a part of the records' dump
};

// Wraps the expectations as the ports of a single clock. They pair with the ports by position, so
// an empty object holds the place of a port about which the row says nothing.
json aristaPorts(std::initializer_list<json> ports)
{
    return {{"clocks", {{{"ports", json(ports)}}}}};
}

TEST(AristaEosAnswers, Variants)
{
    // Both limits are too large to be multiplied by 65536 in 64 bits, so the rows expect the limit
    // itself. An ordinary value scales: -8 ns becomes -524288.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    const json master = {{"delayMechanism", "e2e"}, {"portState", "psMaster"}, {"transportMode", "ipv4"}};
    const json slave = {{"delayMechanism", "e2e"}, {"portState", "psSlave"}, {"transportMode", "ipv4"}};
    const json listening = {{"delayMechanism", "e2e"}, {"portState", "psListening"}, {"transportMode", "ipv4"}};
    // Builds one patch step. A remove carries no value, while an add or replace without one would
    // write a JSON null into the fixture.
    const auto op = [](const char* kind, const char* path, json value = nullptr) {
        json step = {{"op", kind}, {"path", path}};
        if (std::string(kind) != "remove")
            step["value"] = std::move(value);
        return step;
    };
    const json noTimeProperties = aristaPorts({{{"timeProperties", {{"valid", false}}}},
                                               {{"timeProperties", {{"valid", false}}}},
                                               {{"timeProperties", {{"valid", false}}}}});
    // Expects zeros as well as valid being false, so an offset left over on the port that was the
    // slave would fail the row.
    const json noCurrent = {{"valid", false}, {"stepsRemoved", 0}, {"offsetFromMaster", 0}, {"meanPathDelay", 0}};
    // Ports are expected in the text order of the JSON keys: Ethernet1, Ethernet12, Ethernet2,
    // Ethernet3/1. In a name with one slash the first number fills the low byte of the index and
    // the second the next byte, so Ethernet3/1 is 1 * 256 + 3 = 0x103 and Ethernet1/12 is 12 * 256
    // + 1 = 0x0C01. Ethernet0/3/1 gives 0x103 too and sorts first, hence it stays and Ethernet3/1
    // is the name that drops out. The identity made from the MAC address has ffff between the
    // halves 001c73 and 0a0b0c.
    const AristaVariant variants[] = {
        {"slave port Ethernet12 names the interface Ethernet12, whatever its state",
         {op("replace", "/show ptp/ptpClockSummary/slavePort", "Ethernet12"),
          op("add", "/show ptp/ptpIntfSummaries/Ethernet12", master)},
         {{"clocks",
           {{{"slavePort", 12},
             {"ports",
              {{{"portNumber", 1}, {"portState", 9}},
               {{"portNumber", 12}, {"portState", 6}},
               {{"portNumber", 2}},
               {{"portNumber", 0x103}}}}}}}}},
        {"slave port Ethernet1/12 reads as 1 and misses the interface Ethernet1/12 (index 0x0C01)",
         {op("replace", "/show ptp/ptpClockSummary/slavePort", "Ethernet1/12"),
          op("remove", "/show ptp/ptpIntfSummaries/Ethernet1"),
          op("add", "/show ptp/ptpIntfSummaries/Ethernet1~112", slave)},
         {{"clocks",
           {{{"slavePort", 0xFFFE},
             {"ports",
              {{{"portNumber", 0x0C01}, {"portState", 9}, {"current", {{"offsetFromMaster", -8 * 65536}}}},
               {{"portNumber", 2}},
               {{"portNumber", 0x103}}}}}}}}},
        {"a second name of an index already seen adds neither a port nor a PortConfig",
         {op("add", "/show ptp/ptpIntfSummaries/Ethernet0~13~11", listening)},
         {{"clocks",
           {{{"ports", {{{"portNumber", 0x103}, {"portState", 4}}, {{"portNumber", 1}}, {{"portNumber", 2}}}}}}},
          {"portConfigs", {{{"name", "Ethernet0/3/1"}}, {{"name", "Ethernet1"}}, {{"name", "Ethernet2"}}}}}},
        {"names without an index give no port and no PortConfig",
         {op("add", "/show ptp/ptpIntfSummaries/Ethernet", master), op("add", "/show ptp/ptpIntfSummaries/EthernetX", master),
          op("add", "/show ptp/ptpIntfSummaries/Ethernet1~1-1", master)},
         {{"portConfigs", {{{"name", "Ethernet1"}}, {{"name", "Ethernet2"}}, {{"name", "Ethernet3/1"}}}}}},
        {"end-to-end transparent clock: every port Enabled, E2E, no current data",
         {op("replace", "/show ptp/ptpMode", "ptpEndToEndTransparentClock")},
         {{"clocks",
           {{{"type", 5},
             {"slavePort", 1},
             {"ports",
              {{{"portState", 14}, {"delayMechanism", 1}, {"current", noCurrent}},
               {{"portState", 14}, {"delayMechanism", 1}, {"current", noCurrent}},
               {{"portState", 14}, {"delayMechanism", 1}, {"current", noCurrent}}}}}}}}},
        {"generalized PTP: boundary clock, every port P2P",
         {op("replace", "/show ptp/ptpMode", "ptpGeneralized")},
         {{"clocks",
           {{{"type", 4},
             {"ports", {{{"delayMechanism", 2}}, {{"delayMechanism", 2}}, {{"delayMechanism", 2}}}}}}}}},
        {"an unknown mode leaves the type and each interface's mechanism",
         {op("replace", "/show ptp/ptpMode", "ptpOrdinaryClock")},
         {{"clocks",
           {{{"type", 0},
             {"ports", {{{"delayMechanism", 1}}, {{"delayMechanism", 1}}, {{"delayMechanism", 2}}}}}}}}},
        {"without clockIdentity the MAC address gives the identity",
         {op("remove", "/show ptp/ptpClockSummary/clockIdentity")},
         {{"clocks", {{{"identity", "001c73ffff0a0b0c"}}}},
          {"portConfigs",
           {{{"clockID", "001c73ffff0a0b0c"}}, {{"clockID", "001c73ffff0a0b0c"}}, {{"clockID", "001c73ffff0a0b0c"}}}}}},
        {"a clockIdentity that is no identity replaces the MAC one with zero: no clock",
         {op("replace", "/show ptp/ptpClockSummary/clockIdentity", "bogus")},
         {{"clocks", json::array()}, {"isComplete", false}}},
        {"an unknown port state drops the port but keeps its PortConfig",
         {op("replace", "/show ptp/ptpIntfSummaries/Ethernet2/portState", "psBogus")},
         {{"clocks", {{{"ports", {{{"portNumber", 1}}, {{"portNumber", 0x103}}}}}}},
          {"portConfigs", {{{"name", "Ethernet1"}}, {{"name", "Ethernet2"}}, {{"name", "Ethernet3/1"}}}}}},
        {"Master without the ps prefix",
         {op("replace", "/show ptp/ptpIntfSummaries/Ethernet2/portState", "Master")},
         aristaPorts({json::object(), {{"portState", 6}}, json::object()})},
        {"parent port number 0 means none",
         {op("replace", "/show ptp masters/parent/parentPortNumber", 0)},
         {{"clocks", {{{"parent", {{"parentPortIdentity", {{"portNumber", 0xFFFE}}}}}}}}}},
        {"time source 0 reaches no port",
         {op("replace", "/show ptp local-clock time-properties/timeProperty/timeSource", 0)},
         noTimeProperties},
        {"a negative time source reaches no port",
         {op("replace", "/show ptp local-clock time-properties/timeProperty/timeSource", -32)},
         noTimeProperties},
        {"without domainNumber the ports keep domain -1",
         {op("remove", "/show ptp local-clock/ptpOrdinaryOrBoundaryClock/domainNumber")},
         aristaPorts({{{"domainNumber", -1}}, {{"domainNumber", -1}}, {{"domainNumber", -1}}})},
        {"an empty source IP gives no address",
         {op("replace", "/show ptp source ip/sourceIp", "")},
         aristaPorts({{{"address", ""}}, {{"address", ""}}, {{"address", ""}}})},
        {"offsets beyond the scaled range saturate",
         {op("replace", "/show ptp/ptpClockSummary/meanPathDelay", top),
          op("replace", "/show ptp/ptpClockSummary/offsetFromMaster", bottom)},
         aristaPorts({{{"current", {{"meanPathDelay", top}, {"offsetFromMaster", bottom}}}}, json::object(), json::object()})},
        {"without stepsRemoved the current data is not valid",
         {op("remove", "/show ptp/ptpClockSummary/stepsRemoved")},
         aristaPorts({{{"current", {{"valid", false}}}}, {{"current", {{"valid", false}}}}, {{"current", {{"valid", false}}}}})},
        {"a negative or fractional priority is not read",
         {op("replace", "/show ptp local-clock/ptpOrdinaryOrBoundaryClock/priority1", -1),
          op("replace", "/show ptp local-clock/ptpOrdinaryOrBoundaryClock/priority2", 3.5)},
         {{"clocks", {{{"localQuality", {{"priority1", 0}, {"priority2", 0}}}}}}}},
    };
    for (const AristaVariant& variant : variants) {
        const json dump = parsedFixtureDump("arista-eos", ApplianceType::aristaEos, variant.patch);
        // An empty string means that the expected part matched; any other text describes the
        // difference. EXPECT lets the remaining rows run after a failure.
        EXPECT_EQ(jsonSubsetMismatch(dump, variant.expected), "") << variant.what;
    }
}

// Both appliance types must accept the full set and turn down the three altered ones. The full set
// is the control: without it, zero clocks elsewhere would prove nothing.
TEST(AristaEosAnswers, ShapeOfTheEightAnswers)
{
    const json fixture = loadSupervisionFixture("arista-eos");
    for (const std::int32_t type : {ApplianceType::aristaEosLegacy, ApplianceType::aristaEos}) {
        // Declared outside the case loop because each response holds a plain pointer to it as
        // owner and must not outlive it.
        auto appliance = makeFixtureAppliance(type);
        const json answers = answerFromFixture(*appliance, fixture);
        // ASSERT leaves the test on a wrong count, since erase(7) and the write to element 4 rely
        // on eight elements.
        ASSERT_EQ(answers.size(), 8u);
        struct Case {
            const char* what;
            json data;
            std::int32_t interfaceType;
        };
        // Dropping the last element leaves positions 0 to 6 as they were, so only the count is
        // wrong.
        json seven = answers;
        seven.erase(7);
        json textAt4 = answers;
        textAt4[4] = "show ptp parent";
        const Case cases[] = {
            {"all eight", answers, 1},
            {"seven answers", seven, 1},
            {"a string at position 4", textAt4, 1},
            {"not through JSON-RPC", answers, 0},
        };
        for (const Case& c : cases) {
            qv2::supervision::SupervisionResponse response;
            response.owner = appliance.get();
            response.interfaceType = c.interfaceType;
            response.data = c.data;
            response.parse();
            // Compares pointers, not text: c refers to the array element itself, so the two are
            // equal for the first case. The full set therefore has to stay first in the array.
            EXPECT_EQ(response.clocks.size(), c.what == cases[0].what ? 1u : 0u) << c.what << " type " << type;
        }
    }
}

} // namespace arista_eos_answers_test
