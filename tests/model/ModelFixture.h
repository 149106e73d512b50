// A service whose model keeps its events (initialisation over) and a MemoryStore for the
// packets, and small builders for packets, devices and instances of "current".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "capture/Packet.h"
#include "capture/PacketFrames.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"

namespace qv2::test {

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service = new Quorvane(0, 0);
        service->memoryStore = new MemoryStore(64ull << 20, 1ull << 20);
        service->initFinished = true;
    }
    void TearDown() override { delete service; }

    model::Dataset& current() { return service->current; }
    model::Dataset& cache() { return service->cache; }

    // A decoded packet with its id, as the service hands it to the model.
    Packet* packet(const FrameSpec& spec, std::uint16_t segment = 0xFFFF)
    {
        const std::vector<std::uint8_t> frame = buildFrame(spec);
        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000;
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        auto* p = placeInStore ? Packet::create("eth0", segment, header, frame.data(), 0)
                               : new Packet("eth0", segment, header, frame.data(), 0);
        p->id = static_cast<std::int64_t>(Packet::assignId());
        return p;
    }
    // packet() builds as a capture does: the record in the store block of its frame.
    bool placeInStore = false;

    static PortIdentity identity(std::uint8_t last, std::uint16_t port = 1)
    {
        return {{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, last}, port};
    }

    std::vector<event::Event*> eventsOf(std::int32_t kind)
    {
        std::vector<event::Event*> found;
        for (event::Event* e : service->events.items())
            if (e->kind == kind)
                found.push_back(e);
        return found;
    }

    Quorvane* service = nullptr;
};

} // namespace qv2::test
