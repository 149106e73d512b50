#include "foundation/Memory.h"

#include <sys/sysinfo.h>

#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"

namespace qv2 {

std::unique_lock<DataMutex> lockData()
{
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return {};
    return std::unique_lock<DataMutex>(service->dataMutex);
}

// Charged for every list slot of every packet: one lock (usually a re-entry) and the count
// changed in place, as MemoryStore::addExternal and subtractExternal do.
void chargeMemory(std::uint32_t n)
{
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    std::lock_guard data(service->dataMutex);
    if (MemoryStore* store = service->memoryStore)
        store->externalBytes += n;
    else
        service->fallbackMemory += n;
}

void unchargeMemory(std::uint32_t n)
{
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    std::lock_guard data(service->dataMutex);
    std::uint64_t& count = service->memoryStore ? service->memoryStore->externalBytes : service->fallbackMemory;
    count = count < n ? 0 : count - n;
}

std::uint64_t totalSystemMemory()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

} // namespace qv2
