// Zelmar veloBrix answers: the fixture patched into the cases that catch real faults, each
// compared with the part of the records it changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ConfigVocabulary.h"
#include "support/SupervisionRecordDump.h"

namespace velobrix_response_test {

using namespace qv2::test;
using nlohmann::json;

// In a JSON pointer ~1 stands for a slash inside a key. The first step is therefore the single key
// "GET /api/state", followed by data, ptp and the instances array; appending "/0" picks its first
// entry.
const std::string instances = "/GET ~1api~1state/data/ptp/instances";

// The patch is a JSON Patch applied to the fixture, and expected names only the fields that the
// row is about. The text in what identifies the row when it fails.
struct VeloBrixVariant {
    const char* what;
    json patch;
    json expected;
};

// Under the JSON Patch standard a replace needs an existing target, so a mistyped path is an
// error, not a silent no-op. A member that the fixture lacks needs an "add" operation, as in the
// version 1 row.
json replaceAt(const std::string& path, const json& value)
{
    // This is one operation. A patch is an array of them, so a row wraps even a single call in
    // braces of its own.
    return {{"op", "replace"}, {"path", path}, {"value", value}};
}

// The expected fields of port index (0 to 2) of the one clock.
json portAt(std::size_t index, const json& fields)
{
    // The empty objects name no field and so ask nothing of the other two ports: portAt(1,
    // {{"version", 1}}) gives ports [{}, {"version": 1}, {}].
    json ports = json::array({json::object(), json::object(), json::object()});
    ports[index] = fields;
    // The brace depth matters: the JSON library turns a list of pairs led by a string into an
    // object and other lists into an array, so clocks becomes an array holding one object.
    return {{"clocks", {{{"ports", ports}}}}};
}

// The text rows fix how much malformed input is tolerated: "0x20)" gives 32, which is hexadecimal
// 20, while "GNSS (0x20" lacks the closing parenthesis and gives 0.
std::vector<VeloBrixVariant> veloBrixVariants()
{
    // A signed 64-bit value holds nanoseconds times 65536 only below 2^47 ns, about 39 hours. The
    // extreme rows lie far beyond that and must end at the limits of the type.
    const std::string current1 = instances + "/1/currentDataset";
    // Removing instance 0 moves the later ones up, which is why the Passive Slave row expects port
    // number 2 in first place. Its missing leading entry is not replaced by a blank one.
    return {
        {"label A over IEEE 802.3: the interface's MAC address, no VLAN",
         {replaceAt(instances + "/0/networkingProtocol", "IEEE 802.3")},
         portAt(0, {{"transport", 3}, {"address", "02:5a:4c:10:20:30"}, {"vlanID", 65535}})},
        {"label A.100 over IEEE 802.3: A's MAC address, the VLAN of virtual interface A.100",
         {replaceAt(instances + "/2/networkingProtocol", "IEEE 802.3")},
         portAt(2, {{"transport", 3}, {"address", "02:5a:4c:10:20:30"}, {"vlanID", 100}})},
        {"the first interface whose name is a prefix ends the look-up",
         {replaceAt("/GET ~1api~1state/data/network/interfaces/0/name", "eth"),
          replaceAt(instances + "/2/intfLabel", "eth1")},
         portAt(2, {{"address", ""}, {"vlanID", 65535}})},
        {"Passive Slave introducing its clock makes it the slave port",
         {{{"op", "remove"}, {"path", instances + "/0"}}},
         {{"clocks",
           {{{"slavePort", 2}, {"localQuality", {{"valid", true}, {"clockClass", 248}, {"priority1", 0}}},
             {"parent", {{"grandmasterIdentity", "000000fffe000009"}, {"parentPortIdentity", {{"portNumber", 0}}}}},
             {"ports", {{{"portNumber", 2}, {"portState", 9}}, {{"portNumber", 3}}}}}}}}},
        {"version 1 reads the subdomain, no announce data",
         {replaceAt(instances + "/1/portDataset/versionNumber", 1),
          {{"op", "add"}, {"path", instances + "/1/defaultDataset/subdomainName"}, {"value", "_DFLT"}}},
         portAt(1, {{"version", 1}, {"subdomainName", "_DFLT"}, {"domainNumber", -1}, {"announceReceiptTimeout", 255}})},
        {"time source without a closing parenthesis stays 0",
         {replaceAt(instances + "/0/timePropertiesDataset/timeSource", "GNSS (0x20")},
         portAt(0, {{"timeProperties", {{"timeSource", 0}, {"valid", true}}}})},
        {"time source 0x20)", {replaceAt(instances + "/0/timePropertiesDataset/timeSource", "0x20)")},
         portAt(0, {{"timeProperties", {{"timeSource", 32}}}})},
        {"parent port 0 stands for none", {replaceAt(instances + "/0/parentDataset/parentPortID", 0)},
         {{"clocks", {{{"parent", {{"parentPortIdentity", {{"clockID", "025a4cfffe000100"}, {"portNumber", 65534}}}}}}}}}},
        {"clock class 0 still makes the quality valid", {replaceAt(instances + "/0/defaultDataset/clockClass", 0)},
         {{"clocks", {{{"localQuality", {{"valid", true}, {"clockClass", 0}}}}}}}},
        {"Master interval text that starts with a blank reads 0",
         {replaceAt(instances + "/0/portDataset/syncInterval", " -3")}, portAt(0, {{"logSyncInterval", 0}})},
        // Nanoseconds times 65536 saturate instead of overflowing; floating point is not read.
        {"mean path delay 2.5 is not read", {replaceAt(current1 + "/meanPathDelayNs", 2.5)},
         portAt(1, {{"current", {{"meanPathDelay", 0}, {"valid", true}}}})},
        {"INT64_MAX and INT64_MIN nanoseconds saturate",
         {replaceAt(current1 + "/meanPathDelayNs", 9223372036854775807ll),
          replaceAt(current1 + "/offsetFromMasterNs", -9223372036854775807ll - 1)},
         portAt(1, {{"current", {{"meanPathDelay", 9223372036854775807ll}, {"offsetFromMaster", -9223372036854775807ll - 1}}}})},
        {"2^64-1 nanoseconds saturate", {replaceAt(current1 + "/offsetFromMasterNs", 18446744073709551615ull)},
         portAt(1, {{"current", {{"offsetFromMaster", 9223372036854775807ll}}}})},
        {"no instance list, no clock", {{{"op", "remove"}, {"path", instances}}},
         {{"clocks", json::array()}, {"portConfigs", json::array()}, {"isComplete", false}}},
    };
}

// An empty string from the comparison means that the row matches. EXPECT_EQ lets the later rows
// run after a mismatch, so one run reports all failing variants.
TEST(VeloBrixResponse, Variants)
{
    for (const VeloBrixVariant& row : veloBrixVariants())
        EXPECT_EQ(jsonSubsetMismatch(parsedFixtureDump("zelmar-velobrix", qv2::ApplianceType::zelmarVeloBrix, row.patch),
                                     row.expected),
                  "")
            << row.what;
}

} // namespace velobrix_response_test
