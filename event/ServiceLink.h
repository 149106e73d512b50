// What the event subsystem uses of the service object, and nothing more: the live model
// for the alarms, the initialisation flag and the event intake. The data lock itself is
// lockData() (foundation/Memory.h). Implemented by core/QuorvaneEvents.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv2::model {
class Scope;
}

namespace qv2::event {

class Event;

namespace service {

// The initialisation phase is over (false without a service). Takes the data lock.
bool initialized();
// Quorvane::addEvent; the event is deleted when there is no service.
void addEvent(Event* event, bool log);
// Dataset::get of "current" with no filters; null without a service. Caller holds the
// data lock.
nlohmann::json currentGet(std::string_view path);
// The scope of "current" with this id, or null. Caller holds the data lock.
model::Scope* currentScope(std::uint64_t id);

} // namespace service
} // namespace qv2::event
