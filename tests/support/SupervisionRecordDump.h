// Test-only view of the supervision records and the road from a fixture to them: an
// appliance of a type, its interface's requests answered from a fixture file the way
// tests/support/appliance-peer.py answers them (no network), the parse, and a JSON dump of
// every record field to compare with a hand-written expected file.
//
// Fixtures live in tests/fixtures/supervision/<name>.json, expected dumps in
// <name>.expected.json. Variants patch a fixture with RFC 6902 operations and compare a part
// of the dump (jsonSubsetMismatch).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervision/Appliance.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::test {

// One fixture file and the appliance types it answers for.
struct SupervisionFixture {
    std::string name;                 // file name without ".json"
    std::vector<std::int32_t> types;  // ApplianceType numbers
};
// The six fixtures, one per appliance family.
const std::vector<SupervisionFixture>& supervisionFixtures();

// tests/fixtures/supervision/<name>.json and <name>.expected.json; null when missing.
std::string supervisionFixturePath(const std::string& name);
nlohmann::json loadSupervisionFixture(const std::string& name);
nlohmann::json loadSupervisionExpected(const std::string& name);

// Every field of the records: {"clocks": [...], "isComplete", "portConfigs": [...]}.
nlohmann::json dumpSupervisionRecords(const supervision::SupervisionResponse& response);

// Segment id given to the fixture appliances (ports copy it).
constexpr std::uint16_t fixtureSegmentID = 7;

// An appliance of type at 127.0.0.1 with the interface its type talks through; never queried
// over the network here.
std::unique_ptr<supervision::Appliance> makeFixtureAppliance(std::int32_t type);

// The interface's result of one query whose requests the appliance's interface builds and
// the fixture answers (a command or path missing from the fixture gets an "error" or no
// answer, as from the peer). Null when the query would fail.
nlohmann::json answerFromFixture(supervision::Appliance& appliance, const nlohmann::json& fixture,
                                 std::uint64_t sequenceId = 1);

// What one update of the appliance parses: the answer, parsed; for types 0 to 4 a changed
// interface list is stored and asked for once more, as the update does. The last response.
supervision::SupervisionResponse parseFromFixture(supervision::Appliance& appliance, const nlohmann::json& fixture);

// Loads fixture name, applies patch (RFC 6902; an empty array patches nothing), parses it as
// an appliance of type (fresh, no stored interfaces) and dumps the records. A patch that does
// not apply is a test failure and gives null.
nlohmann::json parsedFixtureDump(const std::string& name, std::int32_t type,
                                 const nlohmann::json& patch = nlohmann::json::array());

// The same for a fixture document already in hand.
nlohmann::json parsedFixtureDump(const nlohmann::json& fixture, std::int32_t type);

// "" when every key of expected is in actual with an equal value (objects recursively,
// arrays of the same length element by element); else the first difference as
// "path: expected ... got ...".
std::string jsonSubsetMismatch(const nlohmann::json& actual, const nlohmann::json& expected,
                               const std::string& path = "");

} // namespace qv2::test
