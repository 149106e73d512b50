// Alarm conditions and alarms on a small live model of three instances.
#include <cmath>

#include "core/Terminology.h"
#include "event/Alarm.h"
#include "event/AlarmCondition.h"
#include "model/ModelFixture.h"

namespace qv2::test {
namespace {

using event::custom::Alarm;
using event::custom::AlarmCondition;
using json = nlohmann::json;

// Gives each test one scope holding three instances, one per device, all on port 1. The order is
// fixed: instances[0] is slave, [1] is master and [2] is passive. The tests rely on these indexes
// when they expect an alarm to hold or not.
class AlarmTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The expected texts spell the states as timeReceiver and timeTransmitter, so each test
        // starts from reset terminology rather than what an earlier test may have set.
        resetTerminology();
        scope = current().getScope(model::Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
        const std::int32_t states[] = {PortState::slave, PortState::master, PortState::passive};
        for (std::uint8_t i = 0; i < 3; ++i) {
            model::Device* device = current().getDevice(identity(i + 1), false);
            model::Instance* instance = current().getInstance(device, 1, scope, false);
            instance->portState = states[i];
            instances.push_back(instance);
        }
        // The tests count events and even expect none at all, so whatever building the model may
        // have raised is dropped last.
        service->events.clear();
    }
    // Runs one condition straight from its JSON form. The data mutex is held during evaluation
    // because the paths lead into the live model. The result maps each matched path to its entry.
    event::custom::AlarmConditionResults evaluate(const json& object)
    {
        AlarmCondition condition;
        condition.fromJson(object);
        std::lock_guard data(service->dataMutex);
        return condition.evaluate();
    }
    // Takes the alarm by reference because it remembers which entries hold from pass to pass. A
    // fresh alarm each time would trigger again and never clear.
    void pass(Alarm& alarm)
    {
        std::lock_guard data(service->dataMutex);
        alarm.evaluate();
    }
    std::vector<std::string> briefs(std::int32_t kind)
    {
        std::vector<std::string> found;
        for (event::Event* e : eventsOf(kind))
            found.push_back(e->brief);
        // Sorted so that the comparison does not depend on the order in which the entries raised
        // their events.
        std::sort(found.begin(), found.end());
        return found;
    }

    model::Scope* scope = nullptr;
    std::vector<model::Instance*> instances;
};

// A path with a wildcard gives one entry per instance, and the key carries the instance's id in
// place of the star. Entries that do not hold are returned too, with state false.
TEST_F(AlarmTest, MainConditionOnPaths)
{
    auto all = evaluate({{"left", "/api/current/instances/*/state"}, {"operator", "ne"}, {"right", "timeReceiver"}});
    ASSERT_EQ(all.size(), 3u);
    for (model::Instance* instance : instances) {
        const std::string key = "/api/current/instances/$" + std::to_string(instance->id) + "/state";
        ASSERT_TRUE(all.count(key)) << key;
        EXPECT_EQ(all[key]["data"]["id"], instance->id);
        // With "ne timeReceiver" the slave gives false, and the master and the passive instance
        // give true.
        EXPECT_EQ(all[key]["state"], instance->portState != PortState::slave) << key;
        EXPECT_EQ(all[key]["operator"], "ne");
    }

    // A path to a single instance may be given with or without /api/current/. The key comes back
    // without that prefix either way, unlike the wildcard keys above, which keep it.
    const std::string id = std::to_string(instances[1]->id);
    for (const std::string& left : {"instances/$" + id + "/state", "/api/current/instances/$" + id + "/state"}) {
        auto one = evaluate({{"left", left}, {"operator", "eq"}, {"right", "timeTransmitter"}});
        ASSERT_EQ(one.size(), 1u) << left;
        EXPECT_EQ(one.begin()->first, "instances/$" + id + "/state");
        EXPECT_EQ(one.begin()->second["state"], true);
        EXPECT_EQ(one.begin()->second["data"]["id"], instances[1]->id);
    }
    // An unknown id, or a key that no device has, gives no entry at all rather than one with state
    // false.
    EXPECT_TRUE(evaluate({{"left", "/api/current/instances/$999/state"}, {"operator", "eq"}, {"right", 1}}).empty());
    EXPECT_TRUE(evaluate({{"left", "/api/current/devices/*/nothing"}, {"operator", "eq"}, {"right", 1}}).empty());
}

TEST_F(AlarmTest, ComparisonsAndPointers)
{
    // Rows that are easy to get wrong: NaN fails "ne" as well as "eq", unlike the plain C++
    // comparison. 18446744073709551615 has the same 64 bits as -1, so comparing after a cast would
    // call them equal. The number 1 and the string "1" differ. An array index with a leading zero,
    // as in /v/01, names nothing.
    const struct {
        const char* left;
        const char* op;
        json right;
        json value;
        int state; // 1 holds, 0 does not, -1 no entry
    } cases[] = {
        {"/v", "gt", 100, 100.0, 0},
        {"/v", "ge", 100, 100.0, 1},
        {"/v", "eq", 1, "1", 0},
        {"/v", "ne", 1, "1", 1},
        {"/v", "ne", 1, NAN, 0},
        {"/v", "eq", 1, NAN, 0},
        {"/v", "eq", 18446744073709551615ull, -1, 0},
        {"/v", "lt", 18446744073709551615ull, -1, 1},
        {"/v", "gt", -1, 18446744073709551615ull, 1},
        {"/v", "le", 0.5, 1, 0},
        {"/v", "lt", "b", "a", 1},
        {"/v", "gt", 5, "a", 1}, // strings order after numbers
        {"/missing", "eq", 1, 1, -1},
        {"bad", "eq", 1, 1, -1},
        {"/v/0", "eq", 1, json::array({1}), 1},
        {"/v/01", "eq", 1, json::array({1}), -1},
        {"/a~1b", "eq", 1, json(), -1},
    };
    for (const auto& c : cases) {
        // The pointer is resolved in the data set on the condition itself, not in the live model.
        // This is how an alarm's "where" part looks at a single entry.
        AlarmCondition where(json{{"left", c.left}, {"operator", c.op}, {"right", c.right}});
        where.data = {{"v", c.value}};
        const auto results = where.evaluate();
        const std::string what = std::string(c.left) + " " + c.op + " " + c.right.dump() + " on " + c.value.dump();
        // A pointer that cannot be resolved must leave the result empty, which is different from a
        // comparison that fails and still gives an entry.
        if (c.state < 0) {
            EXPECT_TRUE(results.empty()) << what;
            continue;
        }
        ASSERT_EQ(results.size(), 1u) << what;
        EXPECT_EQ(results.begin()->second["state"], c.state == 1) << what;
        EXPECT_FALSE(results.begin()->second.contains("data"));
    }
    // In a JSON Pointer ~1 stands for a slash, so /a~1b names the key "a/b". The same pointer
    // found nothing in the table, where the only key is "v".
    AlarmCondition escaped(json{{"left", "/a~1b"}, {"operator", "eq"}, {"right", 1}});
    escaped.data = {{"a/b", 1}};
    EXPECT_EQ(escaped.evaluate().size(), 1u);

    // Operator names are case-sensitive: "GT" leaves the condition invalid.
    AlarmCondition upper;
    upper.fromJson({{"left", "/v"}, {"operator", "GT"}, {"right", 1}});
    EXPECT_FALSE(upper.valid());
    // The actual value is passed before the operator but is printed last, in parentheses after the
    // limit.
    EXPECT_EQ(AlarmCondition::describe("Offset", 1500, ConditionOperator::gt, 1000),
              "Offset is greater than 1000 (1500)");
    EXPECT_EQ(AlarmCondition::describe("x", "a", ConditionOperator::ne, "b"), "x does not equal b (a)");
}

TEST_F(AlarmTest, TriggerClearAndRepeat)
{
    Alarm alarm({{"severity", "error"},
                 {"condition", {{"left", "/api/current/instances/*/state"}, {"operator", "ne"}, {"right", "timeReceiver"}}},
                 {"description", {{"parameter", "Port state"}, {"object", "/address"}}}});
    ASSERT_TRUE(alarm.usable());
    // Set before the first pass because the description takes its object from /address in each
    // entry.
    instances[1]->address = "10.0.0.2";
    instances[2]->address = "10.0.0.3";
    pass(alarm);
    // Only the entries that hold trigger on the first pass.
    EXPECT_EQ(briefs(EventKind::customAlarmTriggered),
              (std::vector<std::string>{
                  "Port state of 10.0.0.2 does not equal timeReceiver (timeTransmitter)",
                  "Port state of 10.0.0.3 does not equal timeReceiver (Passive)"}));
    for (event::Event* e : eventsOf(EventKind::customAlarmTriggered)) {
        EXPECT_EQ(e->severity, EventSeverity::error);
        EXPECT_EQ(e->scope, scope);
        EXPECT_EQ(e->details["id"].is_number(), true);
    }
    const std::size_t raised = service->events.size();
    pass(alarm);
    EXPECT_EQ(service->events.size(), raised) << "an identical pass raises nothing";

    // Only this instance stops meeting the condition. The third still meets it and was already
    // reported, so the pass yields one clearing and no new trigger.
    instances[1]->portState = PortState::slave;
    pass(alarm);
    const auto cleared = eventsOf(EventKind::customAlarmCleared);
    ASSERT_EQ(cleared.size(), 1u);
    // The clearing text uses the opposite operator, "equals" for "ne", with the value found now.
    // Its severity is info, not the error configured for the alarm.
    EXPECT_EQ(cleared[0]->brief, "Port state of 10.0.0.2 equals timeReceiver (timeReceiver)");
    EXPECT_EQ(cleared[0]->severity, EventSeverity::info);
}

TEST_F(AlarmTest, WhereAndDroppedAlarms)
{
    // Only instances whose port number is 1 and whose "nothing" key exists: none.
    Alarm never({{"severity", "Debug"},
                 {"condition", {{"left", "/api/current/instances/*/state"}, {"operator", "ne"}, {"right", "x"}}},
                 {"where", {{{"left", "/nothing"}, {"operator", "eq"}, {"right", 1}}}}});
    // No state equals "x", so the main condition holds for all three instances. Only the "where"
    // part keeps this pass silent.
    pass(never);
    EXPECT_TRUE(service->events.empty());

    // The "where" pointer is read from each entry's own data, so /id keeps just the first of the
    // three entries that meet the main condition.
    Alarm some({{"severity", "Debug"},
                {"condition", {{"left", "/api/current/instances/*/state"}, {"operator", "ne"}, {"right", "x"}}},
                {"where", {{{"left", "/id"}, {"operator", "eq"}, {"right", instances[0]->id}}}},
                {"description", {{"parameter", "State"}, {"object", "/missing"}}}});
    pass(some);
    ASSERT_EQ(eventsOf(EventKind::customAlarmTriggered).size(), 1u);
    // A description pointer that names nothing leaves the key as the text.
    EXPECT_EQ(eventsOf(EventKind::customAlarmTriggered)[0]->brief,
              "/api/current/instances/$" + std::to_string(instances[0]->id) + "/state does not equal x (timeReceiver)");
    EXPECT_EQ(eventsOf(EventKind::customAlarmTriggered)[0]->severity, EventSeverity::debug);

    // Each object has a single defect that makes the alarm unusable: no severity, an operator in
    // the wrong case, no right side, and an unknown severity name.
    for (const json& object : {json{{"condition", {{"left", "/a"}, {"operator", "eq"}, {"right", 1}}}},
                               json{{"severity", "Warning"}, {"condition", {{"left", "/a"}, {"operator", "GT"}, {"right", 1}}}},
                               json{{"severity", "Warning"}, {"condition", {{"left", "/a"}, {"operator", "gt"}}}},
                               json{{"severity", "Fatal"}, {"condition", {{"left", "/a"}, {"operator", "gt"}, {"right", 1}}}}})
        EXPECT_FALSE(Alarm(object).usable()) << object.dump();
}
} // namespace
} // namespace qv2::test
