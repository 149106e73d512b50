// Vendor look-up for a new device: binary search of the OUI index, then the name rules on
// the line found, for registered and unregistered OUIs alike.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "model/OuiRegistry.h"

namespace {

void lookupVendor(benchmark::State& state)
{
    std::mt19937 random(7);
    std::vector<qv2::ClockIdentity> identities(4096);
    for (std::size_t i = 0; i < identities.size(); ++i) {
        // Every other identity has a registered OUI; the rest are random.
        const std::uint32_t oui = i % 2 ? qv2::ouiRegistryIndex[random() % qv2::ouiRegistryIndex.size()].oui
                                        : static_cast<std::uint32_t>(random() & 0xFFFFFF);
        identities[i] = {static_cast<std::uint8_t>(oui >> 16), static_cast<std::uint8_t>(oui >> 8),
                         static_cast<std::uint8_t>(oui), 0xFF, 0xFE, 0, 0, 1};
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv2::lookupOuiVendor(identities[i]));
        i = (i + 1) % identities.size();
    }
}
BENCHMARK(lookupVendor);

} // namespace
