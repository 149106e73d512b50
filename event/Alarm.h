// A user-defined alarm: raises customAlarmTriggered when a watched value of the live model
// starts to satisfy its condition and customAlarmCleared when it stops. Its Event part is
// its own record (kind 11; severity is the alarm's). Built by the event handler from one
// element of "alarms"; evaluated on the handler's thread with the data lock held.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "event/AlarmCondition.h"
#include "event/Event.h"
#include "foundation/PointerList.h"

namespace qv2::event::custom {

class Alarm : public Event {
public:
    // Composes the Event part (takes an id), reads the object and charges the alarm's size
    // in place of the Event's. Takes the data lock.
    explicit Alarm(const nlohmann::json& object);
    ~Alarm() override;

    // "severity" (any letter case, else none), "condition", "where", "description".
    void configure(const nlohmann::json& object);
    // Valid alarms only are kept by the handler: a severity and a valid condition.
    bool usable() const { return severity != -1 && condition.valid(); }
    // One evaluation: raises the events of the entries whose state changed through
    // Quorvane::addEvent. Caller holds the data lock.
    void evaluate();

    AlarmCondition condition;
    PointerList<AlarmCondition> where{true};
    std::string parameter;
    std::string object;
    AlarmConditionResults previous;

private:
    // The entry passes every where-condition.
    bool passesWhere(const nlohmann::json& result);
    std::string entryText(const std::string& key, const nlohmann::json& data) const;
};

} // namespace qv2::event::custom
