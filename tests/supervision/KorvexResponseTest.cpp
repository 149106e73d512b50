// Zelmar KORVEX answers: the fixture patched into the cases that catch real faults, each
// compared with the part of the records it changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ConfigVocabulary.h"
#include "support/SupervisionRecordDump.h"

namespace korvex_response_test {

using namespace qv2::test;
using nlohmann::json;

// ~1 stands for a slash inside a key, so this reaches the key "GET
// /api/data/status/chassis0/slots". The paths built from it below depend on the order of
// definition: namespace-scope strings of one source file are constructed from top to bottom.
const std::string status = "/GET ~1api/data/status/chassis0/slots";
const std::string config = "/GET ~1api/data/configuration/chassis0/slots";
// The slots are an array, and index 1, the second slot, holds the module with the PTP instances.
// An instance here belongs with the one at the same index of the configuration, so a case that
// adds one adds it to both.
const std::string statusInstances = status + "/1/module/ptpv2/instances";
const std::string configInstances = config + "/1/module/ptpv2/instances";

struct KorvexVariant {
    const char* what;
    json patch;
    json expected;
};

// A replace step needs an existing target, so a path that no longer fits the fixture makes the
// patch fail instead of testing the unchanged answer.
json replaceAt(const std::string& path, const json& value)
{
    return {{"op", "replace"}, {"path", path}, {"value", value}};
}
// An index inserts before the element there, and "-" appends. B added at /1 turns A1, A2 into A1,
// B1, A2; A's port 1 added at /- then makes it A1, B1, A2, A1.
json addAt(const std::string& path, const json& value)
{
    return {{"op", "add"}, {"path", path}, {"value", value}};
}

// A status and a configuration instance of clock identity with this port and state.
json statusInstance(const char* identity, int port, const char* state)
{
    // No current, parent or time-properties data set is given. Class 135 differs from the 248 of
    // the fixture's clock, so the expected records show which instance a clock took its quality
    // from.
    return {{"network", {{"network-protocol", "udp-ipv4"}}},
            {"global", {{"port-state", state}, {"domain-number", 0}}},
            {"datasets",
             {{"default", {{"clock-quality", {{"clock-class", 135}}}}},
              {"port", {{"port-identity", {{"clock-identity", identity}, {"port-number", port}}}}}}}};
}
// It has no operating-mode, and the port of such an instance is still taken.
const json configInstance = {{"network", json::object()}};
// The fixture's own clock; the dump writes it without colons, as 025a4cfffe0a0b0c.
const char* const identityA = "02:5a:4c:ff:fe:0a:0b:0c";
// An identity the fixture's clock does not have, so its instance starts a second clock.
const char* const identityB = "02:5a:4c:ff:fe:0b:0b:0b";

const json noClock = {{"clocks", json::array()}, {"isComplete", false}};

json firstPort(const json& fields)
{
    return {{"clocks", {{{"ports", {fields, json::object()}}}}}};
}

// A clock takes slavePort from the instance that creates it: B arrives as a slave and gets 1,
// while A's second port turning Slave leaves 65534, none. A later instance with a port number the
// clock already has changes nothing: A's port 1 keeps state 9 and gets no second port
// configuration. Version 1, from operating-mode or from version-number, ends the reading of a port
// early, so the domain stays at -1 and the current data invalid.
std::vector<KorvexVariant> korvexVariants()
{
    // Port numbers are kept in 16 bits: 65536 becomes 0, and 0 drops the instance. With the slave
    // port dropped this way, port 2 is the clock's only port.
    const std::string port0 = statusInstances + "/0/datasets/port";
    // The scaled values must fit signed 64 bits, up to about 9.22e18: 1e19, 1e300 and the unsigned
    // 2^64-1 are skipped and leave 0, while -5.9 is cut toward zero to -5. INT64_MIN is written as
    // -9223372036854775807ll - 1 because 9223372036854775808 does not fit a long long, and a minus
    // sign is applied only after the literal is read.
    const std::string current0 = statusInstances + "/0/datasets/current";
    // The module's model or its object id alone is enough to name a port configuration; with both
    // empty none is made, though the response stays complete. Upper and lower case do not matter
    // in the texts tried here: "Slave" gives state 9 like "slave", and "GPS" gives 32. A time
    // source outside the table, "Sundial", gives 0 but leaves the time properties valid.
    return {
        {"status has 2 slots, configuration 3", {addAt(config + "/-", {{"module", json::object()}})},
         {{"clocks", json::array()}, {"portConfigs", json::array()}, {"isComplete", false}}},
        // B's clock is appended between A's two ports: A must be found again, not a stale pointer.
        {"three instances of two identities interleaved, then A's port 1 again",
         {addAt(statusInstances + "/1", statusInstance(identityB, 1, "slave")), addAt(configInstances + "/1", configInstance),
          addAt(statusInstances + "/-", statusInstance(identityA, 1, "master")), addAt(configInstances + "/-", configInstance)},
         {{"clocks",
           {{{"identity", "025a4cfffe0a0b0c"},
             {"localQuality", {{"clockClass", 248}}},
             {"ports", {{{"portNumber", 1}, {"portState", 9}}, {{"portNumber", 2}}}}},
            {{"identity", "025a4cfffe0b0b0b"}, {"slavePort", 1}, {"localQuality", {{"clockClass", 135}, {"valid", true}}},
             {"ports", {{{"portNumber", 1}}}}}}},
          {"portConfigs",
           {{{"clockID", "025a4cfffe0a0b0c"}, {"interfaceIndex", 1}},
            {{"clockID", "025a4cfffe0b0b0b"}, {"interfaceIndex", 1}},
            {{"clockID", "025a4cfffe0a0b0c"}, {"interfaceIndex", 2}}}}}},
        {"a Slave port added to an existing clock is no slave port of it",
         {replaceAt(statusInstances + "/0/global/port-state", "master"),
          replaceAt(statusInstances + "/1/global/port-state", "Slave")},
         {{"clocks",
           {{{"slavePort", 65534},
             {"ports",
              {{{"portState", 6}, {"logSyncInterval", -3}, {"logAnnounceInterval", -1}, {"logMinDelayReqInterval", -8}},
               {{"portState", 9}, {"logSyncInterval", -8}, {"logMinDelayReqInterval", 0}}}}}}}}},
        {"PTPv1 in lower case: version 1 and no data set read",
         {replaceAt(configInstances + "/0/operating-mode", "ptpv1")},
         {{"clocks",
           {{{"localQuality", {{"valid", false}, {"clockClass", 0}}},
             {"parent", {{"parentPortIdentity", {{"portNumber", 65534}}}, {"grandmasterPriority1", 0}}},
             {"ports",
              {{{"version", 1}, {"domainNumber", -1}, {"address", "192.168.10.20"}, {"vlanID", 100},
                {"current", {{"valid", false}}}, {"announceReceiptTimeout", 255}, {"logMinDelayReqInterval", -8}},
               json::object()}}}}}}},
        {"module name from model alone", {replaceAt(status + "/1/object-id", "")},
         {{"portConfigs", {{{"name", "IMS-HPS"}}, {{"name", "IMS-HPS"}}}}, {"isComplete", true}}},
        {"module name from object id alone", {replaceAt(status + "/1/module/info/model", "")},
         {{"portConfigs", {{{"name", "HPS1"}}, {{"name", "HPS1"}}}}, {"clocks", {{{"modelName", "KORVEX 4"}}}}}},
        {"no module name, no port configuration",
         {replaceAt(status + "/1/module/info/model", ""), replaceAt(status + "/1/object-id", ""),
          replaceAt("/GET ~1api/data/status/chassis0/model", "")},
         {{"portConfigs", json::array()}, {"isComplete", true}, {"clocks", {{{"modelName", ""}}}}}},
        {"clock class 0 and a negative one leave the quality invalid",
         {replaceAt(statusInstances + "/0/datasets/default/clock-quality/clock-class", 0)},
         {{"clocks", {{{"localQuality", {{"valid", false}, {"clockClass", 0}, {"priority1", 128}}}}}}}},
        {"negative clock class", {replaceAt(statusInstances + "/0/datasets/default/clock-quality/clock-class", -6)},
         {{"clocks", {{{"localQuality", {{"valid", false}, {"clockClass", 0}}}}}}}},
        {"parent port number 0 stands for none",
         {replaceAt(statusInstances + "/0/datasets/parent/parent-port-identity/port-number", 0)},
         {{"clocks", {{{"parent", {{"parentPortIdentity", {{"portNumber", 65534}}}}}}}}}},
        {"no parent port number: the zeroed parent keeps 0",
         {{{"op", "remove"}, {"path", statusInstances + "/0/datasets/parent/parent-port-identity/port-number"}}},
         {{"clocks", {{{"parent", {{"parentPortIdentity", {{"portNumber", 0}}}}}}}}}},
        {"unknown network protocol: no transport, no address, port kept",
         {replaceAt(statusInstances + "/0/network/network-protocol", "udp")},
         firstPort({{"transport", 0}, {"address", ""}, {"portState", 9}})},
        {"time source in capitals", {replaceAt(statusInstances + "/0/datasets/time-properties/time-source", "GPS")},
         firstPort({{"timeProperties", {{"timeSource", 32}}}})},
        {"time source outside the table", {replaceAt(statusInstances + "/0/datasets/time-properties/time-source", "Sundial")},
         firstPort({{"timeProperties", {{"timeSource", 0}, {"valid", true}}}})},
        {"port number 0 drops the instance", {replaceAt(port0 + "/port-identity/port-number", 0)},
         {{"clocks", {{{"slavePort", 65534}, {"ports", {{{"portNumber", 2}}}}}}}}},
        {"port number 65536 is port 0 in 16 bits: dropped", {replaceAt(port0 + "/port-identity/port-number", 65536)},
         {{"clocks", {{{"ports", {{{"portNumber", 2}}}}}}}}},
        {"no port state drops the port, its interface stays",
         {{{"op", "remove"}, {"path", statusInstances + "/0/global/port-state"}}},
         {{"clocks", {{{"ports", {{{"portNumber", 2}}}}}}}, {"portConfigs", {{{"interfaceIndex", 1}}, {{"interfaceIndex", 2}}}}}},
        // Numbers: a floating-point value outside signed 64 bits is not read, one inside is truncated.
        {"offset 1e300 is not read", {replaceAt(current0 + "/offset-from-master/scaled-nanoseconds", 1e300)},
         firstPort({{"current", {{"offsetFromMaster", 0}, {"valid", true}}}})},
        {"offset 1e19 is not read", {replaceAt(current0 + "/offset-from-master/scaled-nanoseconds", 1e19)},
         firstPort({{"current", {{"offsetFromMaster", 0}}}})},
        {"offset 2^64-1 is not read",
         {replaceAt(current0 + "/offset-from-master/scaled-nanoseconds", 18446744073709551615ull)},
         firstPort({{"current", {{"offsetFromMaster", 0}}}})},
        {"offset INT64_MIN and -5.9",
         {replaceAt(current0 + "/offset-from-master/scaled-nanoseconds", -9223372036854775807ll - 1),
          replaceAt(current0 + "/mean-path-delay/scaled-nanoseconds", -5.9)},
         firstPort({{"current", {{"offsetFromMaster", -9223372036854775807ll - 1}, {"meanPathDelay", -5}}}})},
        {"domain 3.9 truncated, -1e300 not read",
         {replaceAt(statusInstances + "/0/global/domain-number", 3.9),
          replaceAt(statusInstances + "/1/global/domain-number", -1e300)},
         {{"clocks", {{{"ports", {{{"domainNumber", 3}}, {{"domainNumber", -1}}}}}}}}},
        {"version 1 read as a number finishes the port", {replaceAt(port0 + "/version-number", 1.0)},
         firstPort({{"version", 1}, {"domainNumber", -1}, {"current", {{"valid", false}}}})},
    };
}

TEST(KorvexResponse, Variants)
{
    // The vector is a temporary that the range-for keeps alive until the loop ends, so row may
    // refer into it.
    for (const KorvexVariant& row : korvexVariants())
        EXPECT_EQ(jsonSubsetMismatch(parsedFixtureDump("zelmar-korvex", qv2::ApplianceType::zelmarKorvex, row.patch),
                                     row.expected),
                  "")
            << row.what;
}

} // namespace korvex_response_test
