// The "event" step of the apply and what the event subsystem uses of the service.
#include "core/Quorvane.h"
#include "event/Handler.h"
#include "event/ServiceLink.h"

namespace qv2 {

// The first call builds the handler from the section; later calls pass theirs to that same
// handler.
void Quorvane::configureEvents(const nlohmann::json& section)
{
    event::Handler* handler = nullptr;
    {
        std::lock_guard data(dataMutex);
        handler = eventHandler;
    }
    if (handler) {
        // Runs with the data lock already released; only the pointer was read under it.
        handler->configure(section);
        return;
    }
    handler = new event::Handler(section);
    // Published only once constructed: addEvent reads the pointer under this lock and finds none
    // or a complete handler.
    std::lock_guard data(dataMutex);
    eventHandler = handler;
}

namespace event::service {

bool initialized()
{
    Quorvane* service = Quorvane::getInstance();
    return service && service->isInitialized();
}

// Takes ownership: without a service the event is deleted here, so callers must not use it
// afterwards.
void addEvent(Event* event, bool log)
{
    if (Quorvane* service = Quorvane::getInstance())
        service->addEvent(event, log);
    else
        delete event;
}

nlohmann::json currentGet(std::string_view path)
{
    Quorvane* service = Quorvane::getInstance();
    return service ? service->current.get(path) : nlohmann::json();
}

// Takes no lock itself around the lookup; null when there is no service.
model::Scope* currentScope(std::uint64_t id)
{
    Quorvane* service = Quorvane::getInstance();
    return service ? service->current.scopes.findById(id, nullptr, 1) : nullptr;
}

} // namespace event::service
} // namespace qv2
