// The service's side of the switch supervision: the configured and the running
// supervisor, their swap at apply time, start, stop and the status shown.
//
// Uses of the service: the state lock for the two pointers, onSupervisionResponse and
// fileImport for the supervision threads (through SupervisionHost), the Logger.
#include "core/Quorvane.h"

#include "foundation/Logger.h"
#include "supervision/Supervisor.h"

namespace qv2 {

namespace {

// Null, {} and [] count as no content; a scalar such as 5 does count and goes on to the Supervisor
// constructor.
bool sectionHasContent(const nlohmann::json& section)
{
    if (section.is_null())
        return false;
    return !(section.is_object() || section.is_array()) || !section.empty();
}

} // namespace

// Builds only the candidate: the running supervisor stays untouched until applySupervision swaps
// it. Returns null when the section has no content.
nlohmann::json Quorvane::configureSupervision(const nlohmann::json& section)
{
    delete configuredSupervisor;
    // Cleared before the early return, which would otherwise leave a pointer to the deleted
    // object.
    configuredSupervisor = nullptr;
    if (!sectionHasContent(section))
        return nullptr;
    supervision::SupervisionHost host;
    // Both callbacks hold this, so no supervisor may outlive the service; deleteSupervisors ends
    // them.
    host.deliver = [this](std::int32_t type, const supervision::SupervisionResponse& response) {
        onSupervisionResponse(type, response);
    };
    host.importing = [this] { return fileImport.load(); };
    configuredSupervisor = new supervision::Supervisor(section, std::move(host));
    return configuredSupervisor->toJson(false);
}

// Expects the state lock held and returns with it held, but lets go of it in between, because the
// control mutex is taken before the state mutex here and in the other methods. What the caller
// read under the lock may have changed afterwards.
void Quorvane::applySupervision(std::unique_lock<StateMutex>& state, bool importing)
{
    if (runningSupervisor && !runningSupervisor->equals(configuredSupervisor)) {
        state.unlock();
        supervision::Supervisor* old = nullptr;
        {
            std::lock_guard control(supervisionControlMutex);
            // Stopped before the swap, since stopSupervisionHeld finds its target through
            // runningSupervisor.
            stopSupervisionHeld();
            std::lock_guard relock(stateMutex);
            std::swap(old, runningSupervisor);
        }
        delete old;
        state.lock();
    }
    // During an import the old supervisor may already be gone, while the new one waits in
    // configuredSupervisor for a later call.
    if (importing || !configuredSupervisor || runningSupervisor)
        return;
    state.unlock();
    {
        std::lock_guard control(supervisionControlMutex);
        {
            std::lock_guard relock(stateMutex);
            // Checked again because the state lock was free for a moment. Ownership moves with the
            // pointer, so the source is nulled to keep one owner.
            if (!runningSupervisor) {
                runningSupervisor = configuredSupervisor;
                configuredSupervisor = nullptr;
            }
        }
        startSupervisionHeld();
    }
    state.lock();
}

void Quorvane::startSupervision()
{
    std::lock_guard control(supervisionControlMutex);
    startSupervisionHeld();
}

void Quorvane::stopSupervision()
{
    std::lock_guard control(supervisionControlMutex);
    stopSupervisionHeld();
}

void Quorvane::startSupervisionHeld()
{
    // The running supervisor is replaced only under the control mutex, which we hold.
    supervision::Supervisor* supervisor;
    {
        std::lock_guard state(stateMutex);
        supervisor = runningSupervisor;
    }
    // A supervisor that already runs is left alone, so a repeated start does nothing.
    if (!supervisor || supervisor->appliances.empty() || supervisor->isRunning())
        return;
    qlog().info("Starting supervision thread(s) for %u appliance(s)", supervisor->appliances.size());
    supervisor->start();
}

void Quorvane::stopSupervisionHeld()
{
    supervision::Supervisor* supervisor;
    {
        std::lock_guard state(stateMutex);
        supervisor = runningSupervisor;
    }
    if (!supervisor || supervisor->appliances.empty())
        return;
    qlog().info("Stopping supervision thread(s)...");
    supervisor->stop();
    qlog().debug("Supervision thread(s) stopped");
}

nlohmann::json Quorvane::supervisionStatus()
{
    return runningSupervisor ? runningSupervisor->toJson(true) : nlohmann::json();
}

void Quorvane::resetSupervision()
{
    if (runningSupervisor)
        runningSupervisor->reset();
}

void Quorvane::deleteSupervisors()
{
    // Stopped first, while runningSupervisor still points at it; the swaps then leave both
    // pointers null, so a second call deletes nothing.
    stopSupervision();
    supervision::Supervisor* running = nullptr;
    supervision::Supervisor* configured = nullptr;
    {
        std::lock_guard control(supervisionControlMutex);
        std::lock_guard state(stateMutex);
        std::swap(running, runningSupervisor);
        std::swap(configured, configuredSupervisor);
    }
    delete running;
    delete configured;
}

} // namespace qv2
