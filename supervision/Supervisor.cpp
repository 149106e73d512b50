// The supervisor: appliance list, slices, passes.
#include "supervision/Supervisor.h"

#include <chrono>
#include <system_error>

#include "core/ConfigVocabulary.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "supervision/JsonRead.h"

namespace qv2::supervision {

Supervisor::Supervisor(const nlohmann::json& section, SupervisionHost host) : host(std::move(host))
{
    // The host member is already set at this point, as configure() copies it into every appliance.
    configure(section);
    chargeMemory(sizeof(Supervisor));
}

Supervisor::~Supervisor()
{
    // The threads work on the appliances, so they must have been joined before the list is
    // cleared.
    stop();
    appliances.clear();
    unchargeMemory(sizeof(Supervisor));
}

void Supervisor::configure(const nlohmann::json& section)
{
    // Cleared before the section is looked at, so a section without an appliance array leaves an
    // empty list. Running threads are not stopped here: call this only while none run.
    appliances.clear();
    const nlohmann::json* list = findMember(section, "appliances");
    if (!list || !list->is_array())
        return;
    // Counts every entry, dropped ones included, so the warning names the place in the
    // configuration. The constructor gets the number kept so far instead: if entry 1 is dropped,
    // entry 2 is built with 1.
    std::uint64_t position = 0;
    for (const nlohmann::json& entry : *list) {
        auto* appliance = new Appliance(appliances.size(), entry);
        appliance->host = host;
        if (appliance->usable()) {
            appliances.pushBack(appliance);
        } else {
            qlog().warning("Supervision appliance entry %lu dropped (type %s, address %s)",
                           static_cast<unsigned long>(position), applianceTypeName(appliance->type),
                           appliance->address.c_str());
            delete appliance;
        }
        ++position;
    }
}

void Supervisor::start()
{
    std::lock_guard guard(runMutex);
    if (running)
        return;
    running = true;
    const std::uint32_t n = appliances.size();
    std::uint32_t h = std::thread::hardware_concurrency();
    // The standard library returns 0 when the number is unknown, and the slice size below divides
    // by it.
    if (h == 0)
        h = 1;
    // One appliance per thread when there are enough, otherwise the quotient rounded up: 10
    // appliances on 4 threads give slices of 3, that is 0-2, 3-5, 6-8 and 9 alone. Without
    // appliances the loop starts no thread.
    const std::uint32_t slice = h >= n ? 1 : (n + h - 1) / h;
    try {
        for (std::uint32_t first = 0; first < n; first += slice) {
            const std::uint32_t last = std::min(first + slice - 1, n - 1);
            threads.emplace_back(&Supervisor::run, this, first, last);
        }
    } catch (const std::system_error& error) {
        // Threads already started see this and end by themselves; they stay in the list for stop()
        // to join.
        running = false;
        qlog().error("Could not start supervisor: %s (%d)", error.what(), error.code().value());
        return;
    }
    qlog().debug("Started %lu of max. %u supervision threads, handling %u appliance(s) per thread",
                 static_cast<unsigned long>(threads.size()), h, slice);
}

void Supervisor::stop()
{
    {
        // Changed under the lock so that a thread about to wait cannot miss the wake-up. The lock
        // is released before the joins because run() takes it too and would otherwise never
        // finish.
        std::lock_guard guard(runMutex);
        running = false;
    }
    runWake.notify_all();
    // Comes before the joins, so that threads inside a query are told to give up. The abort is
    // cleared only after the last join, leaving the appliances ready for another start().
    for (Appliance* appliance : appliances.items())
        appliance->abort();
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
    threads.clear();
    for (Appliance* appliance : appliances.items())
        appliance->clearAbort();
}

bool Supervisor::isRunning() const
{
    std::lock_guard guard(runMutex);
    return running;
}

void Supervisor::reset()
{
    for (Appliance* appliance : appliances.items())
        appliance->reset();
}

bool Supervisor::equals(const Supervisor* other) const
{
    if (!other || other->appliances.size() != appliances.size())
        return false;
    // Compared position by position: the same appliances in another order are not equal.
    for (std::uint32_t i = 0; i < appliances.size(); ++i)
        if (!appliances[i]->equals(other->appliances[i]))
            return false;
    return true;
}

nlohmann::json Supervisor::toJson(bool withStatus) const
{
    nlohmann::json list = nlohmann::json::array();
    for (const Appliance* appliance : appliances.items())
        list.push_back(appliance->toJson(withStatus));
    return {{"appliances", std::move(list)}};
}

void Supervisor::run(std::uint32_t first, std::uint32_t last)
{
    while (isRunning()) {
        // The pass rhythm runs on the steady clock: a stepped wall clock cannot stall it.
        const auto passStart = std::chrono::steady_clock::now();
        // Read once per pass, so a slow query does not shift the time by which the later
        // appliances of the slice are judged due.
        const std::int64_t passStartNs = supervisionClock().monotonicNs();
        // While an import runs the queries are skipped, but the thread keeps its rhythm and checks
        // again in the next pass.
        if (!host.importing || !host.importing()) {
            // Both ends are inclusive, and slices do not overlap, so each appliance is queried by
            // one thread. Running is tested again before each one so that stop() need not wait for
            // the rest of the slice.
            for (std::uint32_t position = first; position <= last && isRunning(); ++position) {
                Appliance* appliance = appliances.at(position);
                std::uint64_t sequenceId = 0;
                if (!appliance->isDue(passStartNs, &sequenceId))
                    continue;
                qlog().debug("Supervision interval expired, querying %s appliance %s (Sequence-ID %lu)...",
                             applianceTypeName(appliance->type), appliance->address.c_str(),
                             static_cast<unsigned long>(sequenceId));
                appliance->update(sequenceId);
            }
        }
        std::unique_lock guard(runMutex);
        // The deadline counts from the start of the pass: after 0.3 s of queries it waits 0.7 s,
        // after more than a second not at all. The predicate ends the wait early on stop() and
        // ignores spurious wake-ups.
        runWake.wait_until(guard, passStart + std::chrono::seconds(1), [this] { return !running; });
    }
}

} // namespace qv2::supervision
