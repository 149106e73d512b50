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

void chargeMemory(std::uint32_t n)
{
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    auto lock = lockData();
    if (service->memoryStore)
        service->memoryStore->addExternal(n);
    else
        service->fallbackMemory += n;
}

void unchargeMemory(std::uint32_t n)
{
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    auto lock = lockData();
    if (service->memoryStore)
        service->memoryStore->subtractExternal(n);
    else
        service->fallbackMemory = service->fallbackMemory < n ? 0 : service->fallbackMemory - n;
}

std::uint64_t totalSystemMemory()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

} // namespace qv2
