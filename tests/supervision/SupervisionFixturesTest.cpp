// Every appliance fixture parsed as each type it serves, compared whole with its expected
// dump; and values no appliance should send, patched into every field of their kind of
// every fixture (run under the sanitizers in a QV_SANITIZE build).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "supervision/Interface.h"
#include "support/SupervisionRecordDump.h"

namespace supervision_fixtures_test {

using namespace qv2::test;
using nlohmann::json;

// Parses recorded appliance answers without a network, in two ways. The first test compares the
// full dump of each fixture with its expected records. The second changes one thing at a time in a
// fresh copy of the fixture, such as a value, an interface key or a whole answer, and parses it
// again; there it asks for rules that must hold for any input, not for exact records. A table
// chooses the replacement values by the JSON type of the field, and a recursive search finds the
// interface keys to rename.
TEST(SupervisionFixtures, ParseToTheExpectedRecords)
{
    int compared = 0;
    for (const SupervisionFixture& fixture : supervisionFixtures()) {
        ASSERT_TRUE(loadSupervisionFixture(fixture.name).is_object()) << fixture.name;
        const json expected = loadSupervisionExpected(fixture.name);
        if (expected.is_null())
            continue;  // no parser for this family yet
        for (const std::int32_t type : fixture.types) {
            // One expected dump serves all types of a fixture, so each type has to parse the same
            // answers into identical records.
            const json dump = parsedFixtureDump(fixture.name, type);
            // The difference is a JSON patch that turns the expected dump into the actual one: a
            // "replace" entry shows the value that was parsed.
            EXPECT_EQ(dump, expected) << fixture.name << " as type " << type << ", difference (RFC 6902): "
                                      << json::diff(expected, dump).dump(1);
            ++compared;
        }
    }
    // Fixtures without expected records are skipped, so this keeps a run that compared nothing
    // from passing.
    EXPECT_GT(compared, 0);
}

// Values no appliance should send, by the kind of field they go into.
struct HostileValues {
    const char* kind;
    // Chooses the fields by the JSON type of their present value; a field that is null fits no
    // row.
    std::function<bool(const json& leaf)> fits;
    std::vector<json> values;
};

const std::vector<HostileValues>& hostileValues()
{
    // The numbers cover both signed 64-bit limits, the unsigned maximum, doubles far outside any
    // integer type, a negative and a fraction. The texts aim at rate, interface name and integer
    // parsing. Flags get values that are not booleans. The lowest integer is written as a
    // subtraction because its positive part alone would not fit the literal's type.
    static const std::vector<HostileValues> table = {
        {"number",
         [](const json& leaf) { return leaf.is_number(); },
         {json(9223372036854775807ll), json(-9223372036854775807ll - 1), json(18446744073709551615ull), json(1e300),
          json(-1e300), json(-1), json(3.5)}},
        {"text",
         [](const json& leaf) { return leaf.is_string(); },
         {"inf/1", "nan/8", "0/1", "-1/8", "Ethernet", "EthernetX", "Ethernet1/-1", "18446744073709551616", "12ab",
          "-99999999999999999999999", "0x", ""}},
        {"flag", [](const json& leaf) { return leaf.is_boolean(); }, {json(1), json("true")}},
    };
    return table;
}

// Interface names that are keys of the answers ("Ethernet1": {...}).
const char* const hostileKeys[] = {"Ethernet", "EthernetX", "Ethernet1/-1", "Ethernet99999999999"};

// JSON pointers reserve "~" and "/", so a key such as "Ethernet3/1" becomes "Ethernet3~1". Going
// character by character in one pass keeps a "~" that was just written from being escaped again.
std::string escapedPointerToken(const std::string& key)
{
    std::string out;
    for (const char c : key)
        out += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
    return out;
}

// Object members whose key names an interface, as JSON pointers to their parent and key.
void collectInterfaceKeys(const json& value, const std::string& pointer,
                          std::vector<std::pair<std::string, std::string>>& out)
{
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // Tests for a prefix, so both "Ethernet1" and "Eth1/5" are found. The key is stored
            // unescaped because it is later used for direct member access; just the pointer to its
            // parent needs escaping.
            if (key.rfind("Eth", 0) == 0)
                out.emplace_back(pointer, key);
            // Descends into matching members too, so interface keys nested under other interfaces
            // are also found.
            collectInterfaceKeys(member, pointer + "/" + escapedPointerToken(key), out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            collectInterfaceKeys(value[i], pointer + "/" + std::to_string(i), out);
    }
}

TEST(SupervisionFixtures, ValuesNoApplianceShouldSend)
{
    std::size_t parses = 0;
    for (const SupervisionFixture& fixture : supervisionFixtures()) {
        const json base = loadSupervisionFixture(fixture.name);
        ASSERT_TRUE(base.is_object()) << fixture.name;
        // Gives one entry per leaf, keyed by its pointer. Empty objects and arrays appear as null,
        // so no row of the table replaces them.
        const json leaves = base.flatten();
        std::vector<std::pair<std::string, std::string>> keys;
        collectInterfaceKeys(base, "", keys);
        for (const std::int32_t type : fixture.types) {
            // Returning from this lambda, also by a failed assertion, ends one check and not the
            // test. An incomplete result is acceptable for such input; one that claims to be
            // complete must have ports on every clock.
            const auto check = [&](const json& patched, const std::string& what) {
                const json dump = parsedFixtureDump(patched, type);
                ++parses;
                ASSERT_TRUE(dump.is_object()) << fixture.name << " " << what;
                if (!dump["isComplete"].get<bool>())
                    return;
                for (const json& clock : dump["clocks"])
                    EXPECT_FALSE(clock["ports"].empty()) << fixture.name << " " << what;
            };
            // Each leaf is changed alone, so a failure points to one field and one value. A number
            // field leads to 7 parses, a text field to 12 and a flag to 2.
            for (const auto& [pointer, leaf] : leaves.items())
                for (const HostileValues& row : hostileValues())
                    if (row.fits(leaf))
                        for (const json& value : row.values) {
                            json patched = base;
                            patched[json::json_pointer(pointer)] = value;
                            check(patched, pointer + " = " + value.dump());
                        }
            for (const auto& [parent, key] : keys)
                for (const char* name : hostileKeys) {
                    json patched = base;
                    json& object = patched[json::json_pointer(parent)];
                    // The member is copied out before the erase, which would destroy it. The
                    // reference to the parent object stays valid because just its members change.
                    json member = object[key];
                    object.erase(key);
                    object[name] = std::move(member);
                    check(patched, parent + ": key " + key + " renamed " + name);
                }
            // Empty answers: each answer, then the whole document.
            for (const auto& [key, answer] : base.items())
                for (const json& empty : {json(), json::object(), json::array(), json("")}) {
                    // The top-level keys of a fixture hold the separate answers, so this stands
                    // for one request that came back empty while the others succeeded.
                    json patched = base;
                    patched[key] = empty;
                    check(patched, key + " = " + empty.dump());
                }
            check(json::object(), "no answers");
            // An empty data itself, whatever the interface would have made of it.
            for (const json& empty : {json(), json::object(), json::array()}) {
                // Builds the response by hand, so the empty data reaches the parser unchanged. The
                // appliance comes first because the response holds a plain pointer to it.
                auto appliance = makeFixtureAppliance(type);
                qv2::supervision::SupervisionResponse response;
                response.owner = appliance.get();
                response.interfaceType = appliance->interface->type;
                response.data = empty;
                response.parse();
                EXPECT_TRUE(response.clocks.empty() && response.portConfigs.empty()) << fixture.name << " " << empty;
                EXPECT_FALSE(response.isComplete());
            }
        }
    }
    EXPECT_GT(parses, 100u);
}

} // namespace supervision_fixtures_test
