// One comparison of an alarm: a value of the live model (main condition: an API path below
// /api/current, "*" iterating a collection) or of one result's data (where-condition: a
// JSON pointer) against a configured value. Runs on the event handler's thread with the
// data lock held; builds no events itself.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace qv2::event::custom {

// Concrete path (or pointer) -> {"left", "operator", "right", "state"[, "data"]}.
using AlarmConditionResults = std::unordered_map<std::string, nlohmann::json>;

class AlarmCondition {
public:
    // Invalid, id -1, nothing accounted: an alarm's main condition before configuration.
    AlarmCondition() = default;
    // A where-condition: reads the object, then takes an id and charges its size (data lock).
    explicit AlarmCondition(const nlohmann::json& object);
    ~AlarmCondition();
    AlarmCondition(const AlarmCondition&) = delete;
    AlarmCondition& operator=(const AlarmCondition&) = delete;

    // Resets, then reads "left" (string), "operator" (one of the six names, exact) and
    // "right" (any value).
    void fromJson(const nlohmann::json& object);
    bool valid() const;
    // Main condition (data null): one result per concrete path the model answers; where-
    // condition: at most one result for the pointer into data. Caller holds the data lock.
    AlarmConditionResults evaluate() const;
    // Main condition without the "data" of its results, which is the costly part (a whole
    // model object per entry): dataPaths gets, per key, the path that dataOf() reads later
    // for the few entries that need it. Caller holds the data lock.
    AlarmConditionResults evaluateWithoutData(std::unordered_map<std::string, std::string>& dataPaths) const;
    // The "data" a result of the main condition has: the model object at that path.
    static nlohmann::json dataOf(const std::string& path);

    // {"left": value, "operator": name, "right": right, "state": holds}.
    static nlohmann::json compare(const nlohmann::json& value, std::int32_t op, const nlohmann::json& right);
    // "<text> <operator words> <right> (<value>)"; strings as plain text.
    static std::string describe(const std::string& text, const nlohmann::json& value, std::int32_t op,
                                const nlohmann::json& right);
    // The value's plain text: a string as it is, anything else as compact JSON.
    static std::string plainText(const nlohmann::json& value);

    std::int64_t id = -1;
    nlohmann::json data;
    std::string left;
    std::int32_t op = -1;
    nlohmann::json right;

private:
    AlarmConditionResults evaluatePointer() const;
    AlarmConditionResults evaluatePath(std::unordered_map<std::string, std::string>* dataPaths) const;
    bool accounted = false;
};

} // namespace qv2::event::custom
