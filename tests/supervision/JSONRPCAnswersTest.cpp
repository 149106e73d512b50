// Reading NX-API batch answers: every call keeps its position, a failed one as null, so
// that the answers are read by position; an answer with no call of ours is not ours.
#include <gtest/gtest.h>

#include "core/ConfigVocabulary.h"
#include "supervision/JSONRPC.h"
#include "support/SupervisionRecordDump.h"

namespace jsonrpc_answers_test {

using namespace qv2::supervision;
using qv2::ApplianceType;
using nlohmann::json;

json call(std::uint64_t id, const json& output)
{
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"body", output}}}};
}

// An error member takes the place of result, and parseResponse leaves null at that position.
// -32602 is the JSON-RPC code for invalid parameters.
json failedCall(std::uint64_t id)
{
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "Invalid command"}}}};
}

TEST(JSONRPCAnswers, FailedNexusCallsKeepTheirPlace)
{
    const json a = {{"a", 1}};
    const json b = {{"b", 2}};
    // Used as a result without a body member; it must come through with both members, not reduced
    // to one of them.
    const json wide = {{"x", 1}, {"y", 2}};
    struct Case {
        const char* what;
        json answer;
        json expected;
    };
    // The cases are parsed with 10 as the id of the first call, so the answer at index i must
    // carry 10 + i. 99 at index 1 gives null, and ids 11 and 12 at indexes 0 and 1 both miss,
    // although 11 is a valid id one place later. If no answer fits, the result is an empty array
    // instead of a list of nulls; an answer that is no array gives an empty object.
    const Case cases[] = {
        {"all answered", {call(10, a), call(11, b), call(12, a)}, {a, b, a}},
        {"second failed", {call(10, a), failedCall(11), call(12, b)}, {a, nullptr, b}},
        {"last failed", {call(10, a), call(11, b), failedCall(12)}, {a, b, nullptr}},
        {"wrong id in the middle", {call(10, a), call(99, b), call(12, a)}, {a, nullptr, a}},
        {"empty result", {call(10, a), {{"jsonrpc", "2.0"}, {"id", 11u}, {"result", json::object()}}}, {a, nullptr}},
        {"two members kept whole", json::array({{{"jsonrpc", "2.0"}, {"id", 10u}, {"result", wide}}}), json::array({wide})},
        {"every call failed", {failedCall(10), failedCall(11)}, json::array()},
        {"every id shifted", {call(11, a), call(12, b)}, json::array()},
        {"not an array", call(10, a), json::object()},
    };
    for (const std::int32_t type : {ApplianceType::ciscoNexusLegacy, ApplianceType::ciscoNexus}) {
        auto appliance = qv2::test::makeFixtureAppliance(type);
        // The pointer belongs to the appliance, and the assertion stops the test before a null one
        // is used, should the type get another interface.
        auto* jsonrpc = dynamic_cast<interface::JSONRPC*>(appliance->interface.get());
        ASSERT_NE(jsonrpc, nullptr);
        for (const Case& c : cases)
            EXPECT_EQ(jsonrpc->parseResponse(c.answer, 10), c.expected) << c.what << ", type " << type;
    }
}

} // namespace jsonrpc_answers_test
