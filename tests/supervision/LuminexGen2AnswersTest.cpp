// Luminex GigaCore Gen2 answers beyond the fixture: the switch as its own grandmaster or
// the grandmaster as its parent, boundary clocks that must not inherit each other's
// grandmaster, ports that are not taken, and saturated offsets.
#include <gtest/gtest.h>

#include <limits>

#include "core/ConfigVocabulary.h"
#include "support/SupervisionRecordDump.h"

namespace luminex_gen2_answers_test {

using namespace qv2::test;
using qv2::ApplianceType;
using nlohmann::json;

struct LuminexVariant {
    const char* what;
    json patch;
    json expected;  // a part of the records' dump
};

// The path starts inside the answer: "/ptp" becomes "/GET ~1api/ptp", the member ptp of the answer
// stored under the key "GET /api".
json luminexStep(const char* kind, const std::string& path, json value = nullptr)
{
    json step = {{"op", kind}, {"path", "/GET ~1api" + path}};
    if (std::string(kind) != "remove")
        step["value"] = std::move(value);
    return step;
}

// Expected parts of the six ports of the fixture, in order.
json luminexPorts(json first, json second, json third, json fourth = json::object(), json fifth = json::object(),
                  json sixth = json::object())
{
    json ports = json::array();
    // The loop takes addresses because an initializer_list of json would copy the ports and hold
    // them const, so they could not be moved on. An argument written {} arrives as null and is
    // turned into an empty object, which checks nothing; null itself would be a value to compare.
    for (json* port : {&first, &second, &third, &fourth, &fifth, &sixth})
        ports.push_back(port->is_null() ? json::object() : std::move(*port));
    return {{"clocks", {{{"ports", std::move(ports)}}}}};
}

TEST(LuminexGen2Answers, Variants)
{
    // Offsets and delays are kept multiplied by 65536, so nothing beyond about 1.4e14 fits before
    // scaling. These limits must come out as themselves instead of wrapping.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    const char* const self = "0050c2fffe010203";
    const char* const zero = "0000000000000000";
    // What a port shows when the switch is its own grandmaster: its identity stands as parent and
    // as grandmaster, its own clock quality fills the grandmaster's, and 0xFFFE stands for no
    // particular port. Class 6 is the value the row patches in.
    const json ownParent = {{"parent",
                             {{"parentPortIdentity", {{"clockID", self}, {"portNumber", 0xFFFE}}},
                              {"grandmasterIdentity", self},
                              {"grandmasterPriority1", 246},
                              {"grandmasterClockClass", 6},
                              {"grandmasterClockAccuracy", 254},
                              {"grandmasterClockVariance", 17258},
                              {"grandmasterPriority2", 248}}}};
    // Port 2 is the slave, the one whose steps and offset are checked as well; the copy leaves
    // ownParent as it is for ports 1 and 3.
    json ownSlave = ownParent;
    ownSlave["current"] = {{"stepsRemoved", 0}, {"offsetFromMaster", 0}};
    // One step away, the parent is the grandmaster itself, whose identity ends in 55, with 0xFFFE
    // in place of a port number. The parent_port_identity of the answer, ending in 66 with port 4,
    // must not show.
    const json gmParent = {
        {"parent", {{"parentPortIdentity", {{"clockID", "001122fffe334455"}, {"portNumber", 0xFFFE}}}}}};
    // With clock class 0 the switch cannot stand in as grandmaster: the parent remains the one the
    // answer names, and the grandmaster identity stays zero.
    const json noGrandmaster = {
        {"parent", {{"parentPortIdentity", {{"clockID", "001122fffe334466"}, {"portNumber", 4}}}, {"grandmasterIdentity", zero}}}};
    // Ports 1 to 3 are gPTP, 11 and 12 belong to the first boundary clock and 21 to the second. A
    // number is taken once, gPTP first: when gPTP port 3 has a role outside the names, a boundary
    // clock's port 3 is taken instead and stands fifth, as 1, 2, 11, 12, 3, 21. A priority1 that
    // cannot be read leaves the 246 of the local quality.
    const LuminexVariant variants[] = {
        {"steps_removed 0 with clock class 6: the switch is its own parent and grandmaster",
         {luminexStep("replace", "/gptp/data_set/grandmaster/steps_removed", 0),
          luminexStep("replace", "/gptp/data_set/local/clock_quality/clock_class", 6)},
         luminexPorts(ownParent, ownSlave, ownParent)},
        {"steps_removed 0 with no local quality: no grandmaster",
         {luminexStep("replace", "/gptp/data_set/grandmaster/steps_removed", 0),
          luminexStep("replace", "/gptp/data_set/local/clock_quality/clock_class", 0)},
         luminexPorts(noGrandmaster, noGrandmaster, noGrandmaster)},
        {"steps_removed 1: the grandmaster is the parent, whatever parent_port_identity says",
         {luminexStep("replace", "/gptp/data_set/grandmaster/steps_removed", 1)},
         luminexPorts(gmParent, gmParent, gmParent)},
        {"a Slave port of the second boundary clock gets nothing of the first one's grandmaster",
         {luminexStep("replace", "/ptp/boundary/clocks/1/ports/0/port_role", "Slave")},
         {{"clocks",
           {{{"slavePort", 2},
             {"ports",
              {json::object(), json::object(), json::object(), json::object(), json::object(),
               {{"portNumber", 21},
                {"portState", 9},
                {"current", {{"valid", false}, {"stepsRemoved", 0}, {"offsetFromMaster", 0}, {"meanPathDelay", 0}}},
                {"parent", {{"grandmasterIdentity", zero}, {"parentPortIdentity", {{"clockID", zero}, {"portNumber", 0}}}}}}}}}}}}},
        {"without ptp: no clock", {luminexStep("remove", "/ptp")}, {{"clocks", json::array()}, {"isComplete", false}}},
        {"without device: no clock", {luminexStep("replace", "/device", "gc-1")}, {{"clocks", json::array()}}},
        {"a negative priority1 of a profile is not read",
         {luminexStep("replace", "/ptp/boundary/clocks/0/profile/priority1", -5)},
         luminexPorts({}, {}, {}, {{"localQuality", {{"priority1", 246}}}}, {{"localQuality", {{"priority1", 246}}}})},
        {"priority1 given as text is not read",
         {luminexStep("replace", "/ptp/boundary/clocks/0/profile/priority1", "100")},
         luminexPorts({}, {}, {}, {{"localQuality", {{"priority1", 246}}}})},
        {"a gPTP port without a role is not taken",
         {luminexStep("add", "/gptp/ports/-", {{"enabled", true}, {"as_capable", true}, {"port_number", 7}})},
         luminexPorts({{"portNumber", 1}}, {{"portNumber", 2}}, {{"portNumber", 3}}, {{"portNumber", 11}},
                      {{"portNumber", 12}}, {{"portNumber", 21}})},
        {"a gPTP role outside the names: the number is free for a boundary clock",
         {luminexStep("replace", "/gptp/ports/2/port_role", "Bogus")},
         luminexPorts({{"portNumber", 1}}, {{"portNumber", 2}}, {{"portNumber", 11}}, {{"portNumber", 12}},
                      {{"portNumber", 3}, {"transport", 1}}, {{"portNumber", 21}})},
        {"offsets beyond the scaled range saturate",
         {luminexStep("replace", "/gptp/data_set/grandmaster/offset", top),
          luminexStep("replace", "/ptp/boundary/clocks/0/grandmaster/delay", bottom)},
         luminexPorts({}, {{"current", {{"offsetFromMaster", top}}}}, {}, {{"current", {{"meanPathDelay", bottom}}}})},
    };
    for (const LuminexVariant& variant : variants) {
        const json dump = parsedFixtureDump("luminex-gigacore-gen2", ApplianceType::luminexGigaCoreGen2, variant.patch);
        EXPECT_EQ(jsonSubsetMismatch(dump, variant.expected), "") << variant.what;
    }
}

} // namespace luminex_gen2_answers_test
