/*
 * Compares watched values of the live model with a configured condition and raises an event for
 * the entries whose state changed since the last run. Configuration fills the main condition and
 * the where-conditions. Each evaluation then gets one result per concrete path, drops those a
 * where-condition rejects, and compares the rest with the results kept from the run before, which
 * they finally replace. The kept results are what turns a lasting state into single triggered and
 * cleared events.
 */
#include "event/Alarm.h"

#include "core/ConfigVocabulary.h"
#include "event/ServiceLink.h"
#include "foundation/Memory.h"

namespace qv2::event::custom {

namespace {

using json = nlohmann::json;

// The operator a cleared entry is described with.
std::int32_t negation(std::int32_t op)
{
    // Each operator is paired with its logical opposite, so the text of a cleared entry stays
    // true: "greater than 100" that stops holding at 80 is told as "is less than or equals 100".
    static constexpr std::pair<std::int32_t, std::int32_t> table[] = {
        {ConditionOperator::gt, ConditionOperator::le}, {ConditionOperator::lt, ConditionOperator::ge},
        {ConditionOperator::ge, ConditionOperator::lt}, {ConditionOperator::le, ConditionOperator::gt},
        {ConditionOperator::eq, ConditionOperator::ne}, {ConditionOperator::ne, ConditionOperator::eq},
    };
    for (const auto& [from, to] : table)
        if (from == op)
            return to;
    return ConditionOperator::invalid;
}

bool isFalse(const json& result)
{
    const auto it = result.find("state");
    return it != result.end() && it->is_boolean() && !it->get<bool>();
}

} // namespace

// The Event constructor has already taken the id and charged sizeof(Event). That charge is swapped
// for the full size, which the two destructors later give back in two shares.
Alarm::Alarm(const nlohmann::json& object) : Event(EventKind::customAlarmTriggered)
{
    configure(object);
    auto lock = lockData();
    unchargeMemory(sizeof(Event));
    chargeMemory(sizeof(Alarm));
}

Alarm::~Alarm()
{
    // The Event part takes its own share back.
    unchargeMemory(sizeof(Alarm) - sizeof(Event));
}

void Alarm::configure(const nlohmann::json& config)
{
    severity = EventSeverity::none;
    // Null is not an object, so this just resets the condition, which stays invalid unless a
    // complete one is read below.
    condition.fromJson(nullptr);
    where.clear();
    parameter.clear();
    object.clear();
    if (!config.is_object())
        return;
    if (const auto it = config.find("severity"); it != config.end() && it->is_string())
        severity = severityFromName(it->get_ref<const std::string&>());
    if (const auto it = config.find("condition"); it != config.end() && it->is_object())
        condition.fromJson(*it);
    if (const auto it = config.find("where"); it != config.end() && it->is_array()) {
        for (const json& element : *it) {
            // An incomplete restriction is dropped instead of kept as one that fails, so it does
            // not narrow the alarm. Deleting it gives back the memory its constructor charged.
            auto* restriction = new AlarmCondition(element);
            if (restriction->valid())
                where.pushBack(restriction);
            else
                delete restriction;
        }
    }
    if (const auto it = config.find("description"); it != config.end() && it->is_object()) {
        if (const auto p = it->find("parameter"); p != it->end() && p->is_string())
            parameter = p->get<std::string>();
        if (const auto o = it->find("object"); o != it->end() && o->is_string())
            object = o->get<std::string>();
    }
}

bool Alarm::passesWhere(const nlohmann::json& result)
{
    const json data = result.contains("data") ? result["data"] : json();
    for (AlarmCondition* restriction : where.items()) {
        // With data set, evaluate() resolves left as a JSON pointer into it. Afterwards data goes
        // back to null, so the copy of a model object is not held between runs.
        restriction->data = data;
        const AlarmConditionResults found = restriction->evaluate();
        restriction->data = nullptr;
        // A pointer that names nothing rejects the entry just as a failed comparison does.
        if (found.empty())
            return false;
        for (const auto& [key, value] : found)
            if (isFalse(value))
                return false;
    }
    return true;
}

std::string Alarm::entryText(const std::string& key, const nlohmann::json& data) const
{
    // With parameter "Offset", object "/name" and data {"name": "A"} the text is "Offset of A"; if
    // one of the three is missing, the key stands for the entry.
    if (data.is_null() || parameter.empty() || object.empty())
        return key;
    // A malformed pointer or one naming nothing leaves the plain key.
    AlarmCondition lookUp;
    // The temporary condition borrows the pointer lookup of evaluate(); it takes no id and charges
    // no memory. The operator does not matter, since the state is not read.
    lookUp.left = object;
    lookUp.op = ConditionOperator::eq;
    lookUp.data = data;
    const AlarmConditionResults found = lookUp.evaluate();
    if (found.empty())
        return key;
    const json& value = found.begin()->second["left"];
    if (value.is_string() || value.is_boolean() || value.is_number() || value.is_binary())
        return parameter + " of " + AlarmCondition::plainText(value);
    return key;
}

void Alarm::evaluate()
{
    if (!condition.valid())
        return;
    // The data of every entry (a whole model object each) is needed only by where-
    // conditions; otherwise only the entries that raise an event read it. Without it the
    // no-change test below compares values and states, which decides the same: an entry
    // whose data alone changed raises nothing either way.
    std::unordered_map<std::string, std::string> dataPaths;
    AlarmConditionResults results = where.empty() ? condition.evaluateWithoutData(dataPaths) : condition.evaluate();
    for (auto it = results.begin(); it != results.end();)
        it = passesWhere(it->second) ? std::next(it) : results.erase(it);

    // With equal sizes, finding every current key in previous proves that the key sets match;
    // without the size test a vanished entry would pass as no change.
    if (previous.size() == results.size()) {
        bool same = true;
        for (const auto& [key, result] : results) {
            const auto before = previous.find(key);
            if (before == previous.end() || before->second != result) {
                same = false;
                break;
            }
        }
        if (same)
            return;
    }
    for (const auto& [key, result] : results) {
        const json state = result.contains("state") ? result["state"] : json(false);
        const auto before = previous.find(key);
        // A known entry has changed when its state flips. A new entry counts unless its state is
        // false, so a value that starts out not matching raises nothing.
        const bool changed = before != previous.end() ? state != before->second.value("state", json(false))
                                                      : !isFalse(result);
        if (!changed)
            continue;
        json data = result.contains("data") ? result["data"] : json();
        // dataPaths has entries just for results read without data; their model object is fetched
        // here, after the unchanged entries have been skipped.
        if (const auto path = dataPaths.find(key); path != dataPaths.end())
            data = AlarmCondition::dataOf(path->second);
        model::Scope* scope = nullptr;
        if (data.is_object()) {
            // The JSON library may hold a non-negative integer as signed or unsigned, so both
            // forms are accepted. Any other scope value leaves the event without a scope.
            const auto s = data.find("scope");
            if (s != data.end() && s->is_number_unsigned())
                scope = service::currentScope(s->get<std::uint64_t>());
            else if (s != data.end() && s->is_number_integer() && s->get<std::int64_t>() >= 0)
                scope = service::currentScope(static_cast<std::uint64_t>(s->get<std::int64_t>()));
        }
        const bool cleared = isFalse(result);
        const std::int32_t kind = cleared ? EventKind::customAlarmCleared : EventKind::customAlarmTriggered;
        std::int32_t eventSeverity = severity;
        if (cleared && (severity == EventSeverity::error || severity == EventSeverity::warning))
            eventSeverity = EventSeverity::info;
        const std::int32_t op = cleared ? negation(condition.op) : condition.op;
        const json value = result.contains("left") ? result["left"] : json();
        const std::string brief = AlarmCondition::describe(entryText(key, data), value, op, condition.right);
        service::addEvent(new Event(kind, eventSeverity, brief, data, scope), true);
    }
    // Replaced after the loop, which still compares against the old results.
    previous = std::move(results);
}

} // namespace qv2::event::custom
