// Cisco Catalyst answers: the fixture patched into the cases that catch real faults, each
// compared with the part of the records it changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ConfigVocabulary.h"
#include "support/SupervisionRecordDump.h"

namespace catalyst_response_test {

using namespace qv2::test;
using nlohmann::json;

// Feeds patched Cisco Catalyst RESTCONF answers through the parser and compares the dumped records
// with the fields that each row expects. The string constants are JSON Pointers into the fixture,
// replaceAt and removeAt turn them into patch steps, and threePorts, current and noClock shape the
// expected side. catalystVariants joins both sides in a table, which the single test walks with
// one patch per row. Offsets and delays are expected in nanoseconds times 65536.
const std::string ptpData = "/GET ~1restconf~1data~1Cisco-IOS-XE-switch-ptp-oper:switch-ptp-oper-data"
                            "/Cisco-IOS-XE-switch-ptp-oper:switch-ptp-oper-data";
// Has to stay below ptpData: strings at namespace scope in one source file are initialised in the
// order of their definitions. The 0 picks the first clock entry.
const std::string clockData = ptpData + "/switch-ptp-clock-data/0";
const std::string defaults = clockData + "/clock-default-data-val";
// Entries are addressed by position, not by port number: /0 is port 1, /1 is port 2 and the third
// entry is port 4.
const std::string ports = ptpData + "/switch-ptp-port-data";

struct CatalystVariant {
    const char* what;
    json patch;
    json expected;
};

// A JSON Patch replace needs an existing target, so a path that no longer fits the fixture is an
// error and not a new key. In the path, ~1 stands for a slash within a key.
json replaceAt(const std::string& path, const json& value)
{
    return {{"op", "replace"}, {"path", path}, {"value", value}};
}
// Takes the member away altogether, which is a different case from replacing it with an empty
// array: without parent data there is no clock, with empty parent data the clock stays.
json removeAt(const std::string& path)
{
    return {{"op", "remove"}, {"path", path}};
}

// The expected fields of the clock's three ports.
json threePorts(const json& first, const json& second, const json& third, const json& clockFields = json::object())
{
    // A copy, because ports is added to the caller's fields and would overwrite a ports entry
    // already among them.
    json clock = clockFields;
    clock["ports"] = {first, second, third};
    return {{"clocks", {clock}}};
}

// Takes values already scaled by 65536: 786432 is 12 ns, 31457280 is 480 ns and -1638400 is -25
// ns. valid is expected to be true for current(0, 0) too, which stands for a port other than the
// chosen slave port.
json current(std::int64_t offset, std::int64_t delay)
{
    return {{"current", {{"valid", true}, {"offsetFromMaster", offset}, {"meanPathDelay", delay}}}};
}

// Checks isComplete as well, so an empty clock list has to come with records marked as incomplete.
const json noClock = {{"clocks", json::array()}, {"isComplete", false}};

std::vector<CatalystVariant> catalystVariants()
{
    // The offset must be 0 on the first port too, although the unpatched fixture gives that port
    // one as the slave port.
    const json enabledE2E = {{"portState", 14}, {"delayMechanism", 1}, {"current", {{"offsetFromMaster", 0}}}};
    const json interfaces3 = {{"portConfigs", json::array({json::object(), json::object(), json::object()})}};
    // Numbers out of range end differently by kind. A nano-seconds integer or decimal text too
    // large once scaled saturates; the lower limit is written as -9223372036854775807ll - 1
    // because its magnitude does not fit the literal. A floating-point 1e300 is not read, which
    // leaves a delay of 0 or a domain of -1, while -3.9 is cut toward zero to -3. An identity is
    // never clamped: 2^64 counts as none. 1099478073344 is 0x000000fffe000000, nothing but fffe
    // between zeros, and counts as empty as well.
    return {
        {"transparent E2E: every port Enabled, none a slave port, a peer delay changes nothing",
         {replaceAt(defaults + "/ptp-device-type", "ptp-transparent-clock-e2e")},
         threePorts(enabledE2E, enabledE2E, enabledE2E, {{"type", 5}, {"slavePort", 65534}})},
        {"transparent P2P: every port P2P with its Pdelay_Req interval",
         {replaceAt(defaults + "/ptp-device-type", "ptp-transparent-clock-p2p")},
         threePorts({{"delayMechanism", 2}, {"logMinDelayReqInterval", 0}},
                    {{"delayMechanism", 2}, {"logMinDelayReqInterval", 1}},
                    {{"delayMechanism", 2}, {"logMinDelayReqInterval", 0}}, {{"type", 5}})},
        {"unknown device type, no clock", {replaceAt(defaults + "/ptp-device-type", "ptp-ordinary-clock")}, noClock},
        {"faulty slave port dropped without its interface",
         {replaceAt(ports + "/0/port-state", "ptp-port-state-faulty")},
         {{"clocks", {{{"slavePort", 65534}, {"ports", {{{"portNumber", 2}}, {{"portNumber", 4}}}}}}},
          {"portConfigs", {{{"interfaceIndex", 2}}, {{"interfaceIndex", 4}}}}}},
        {"two slave ports: the first is the slave port", {replaceAt(ports + "/1/port-state", "ptp-port-state-slave")},
         threePorts(current(786432, 31457280), current(0, 0), json::object(), {{"slavePort", 1}})},
        {"a P2P slave port keeps its offset, not the delay",
         {replaceAt(ports + "/0/peer-mean-path-delay/nano-seconds", 5)},
         threePorts({{"delayMechanism", 2}, {"logMinDelayReqInterval", 0}, {"current", {{"offsetFromMaster", 786432}, {"meanPathDelay", 0}}}},
                    json::object(), json::object())},
        {"nano-seconds as the string -25",
         {replaceAt(clockData + "/clock-current-data-val/offset-from-master/nano-seconds", "-25")},
         threePorts(current(-1638400, 31457280), current(0, 0), current(0, 0))},
        {"nano-seconds as a decimal text beyond 64 bits saturates",
         {replaceAt(clockData + "/clock-current-data-val/offset-from-master/nano-seconds", "-99999999999999999999")},
         threePorts(current(-9223372036854775807ll - 1, 31457280), json::object(), json::object())},
        {"nano-seconds INT64_MAX saturates, 1e300 is not read",
         {replaceAt(clockData + "/clock-current-data-val/offset-from-master/nano-seconds", 9223372036854775807ll),
          replaceAt(clockData + "/clock-current-data-val/mean-path-delay/nano-seconds", 1e300)},
         threePorts(current(9223372036854775807ll, 0), json::object(), json::object())},
        {"no steps removed: no current data on any port",
         {removeAt(clockData + "/clock-current-data-val/steps-removed")},
         threePorts({{"current", {{"valid", false}, {"offsetFromMaster", 0}}}}, {{"current", {{"valid", false}}}},
                    {{"current", {{"valid", false}}}})},
        {"no current-utc-offset-valid: no time properties",
         {removeAt(clockData + "/clock-time-property-val/current-utc-offset-valid")},
         threePorts({{"timeProperties", {{"valid", false}, {"flags", 0}}}}, json::object(), json::object())},
        {"time source hand-set", {replaceAt(clockData + "/clock-time-property-val/time-source", "hand-set")},
         threePorts({{"timeProperties", {{"timeSource", 96}}}}, json::object(), json::object())},
        {"time source serial-time-code", {replaceAt(clockData + "/clock-time-property-val/time-source", "serial-time-code")},
         threePorts({{"timeProperties", {{"timeSource", 57}}}}, json::object(), json::object())},
        {"time source internal-oscillator",
         {replaceAt(clockData + "/clock-time-property-val/time-source", "internal-oscillator")},
         threePorts({{"timeProperties", {{"timeSource", 160}}}}, json::object(), json::object())},
        {"clock domain 1e300 is not read, 3.9 is 3",
         {replaceAt(clockData + "/clock-domain", 1e300), replaceAt(ports + "/0/log-mean-sync-interval", -3.9)},
         threePorts({{"domainNumber", -1}, {"logSyncInterval", -3}}, {{"domainNumber", -1}}, {{"domainNumber", -1}})},
        // Identities: a whole decimal text within 64 bits, else empty (never saturated to all ones).
        {"identity 1", {replaceAt(defaults + "/ptp-clk-id", "1")}, {{"clocks", {{{"identity", "0000000000000001"}}}}}},
        {"identity 2^64-1", {replaceAt(defaults + "/ptp-clk-id", "18446744073709551615")},
         {{"clocks", {{{"identity", "ffffffffffffffff"}}}}}},
        {"identity 2^64 is none", {replaceAt(defaults + "/ptp-clk-id", "18446744073709551616")}, noClock},
        {"identity 12ab is none", {replaceAt(defaults + "/ptp-clk-id", "12ab")}, noClock},
        {"identity with a sign is none", {replaceAt(defaults + "/ptp-clk-id", "+1")}, noClock},
        {"identity that gives an empty identity", {replaceAt(defaults + "/ptp-clk-id", "1099478073344")}, noClock},
        {"grandmaster identity 12ab is empty",
         {replaceAt(ptpData + "/switch-ptp-parent-data/0/grandmaster-identity", "12ab")},
         {{"clocks", {{{"parent", {{"grandmasterIdentity", "0000000000000000"}, {"grandmasterClockClass", 6}}}}}}}},
        {"no parent data: no clock, the interfaces stay", {removeAt(ptpData + "/switch-ptp-parent-data")},
         {{"clocks", json::array()}, {"portConfigs", interfaces3["portConfigs"]}}},
        {"parent data empty: the clock without a parent",
         {replaceAt(ptpData + "/switch-ptp-parent-data", json::array())},
         {{"clocks", {{{"parent", {{"grandmasterIdentity", "0000000000000000"}, {"parentPortIdentity", {{"portNumber", 65534}}}}}}}}}},
        {"components without a component list: no clock",
         {removeAt("/GET ~1restconf~1data~1Cisco-IOS-XE-platform-oper:components/Cisco-IOS-XE-platform-oper:components/component")},
         noClock},
        {"an empty answer: no clock",
         {replaceAt("/GET ~1restconf~1data~1Cisco-IOS-XE-native:native~1version", json::object())}, noClock},
    };
}

TEST(CatalystResponse, Variants)
{
    // The returned vector lives until the loop ends, so the reference to each row stays valid. A
    // failed row prints its name and the rest still run.
    for (const CatalystVariant& row : catalystVariants())
        EXPECT_EQ(jsonSubsetMismatch(parsedFixtureDump("cisco-catalyst", qv2::ApplianceType::ciscoCatalyst, row.patch),
                                     row.expected),
                  "")
            << row.what;
}

} // namespace catalyst_response_test
