// Handle lists against a plain model of the same packets: whatever leaves the owning list
// (front, back, middle, as relocation and the oldest-first rule remove them), every handle
// still held finds its packet, and one whose packet left finds nothing.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "model/ModelFixture.h"
#include "model/PacketHandleList.h"

namespace qv2::test {
namespace packetHandleListTest {

class PacketHandles : public ModelTest {
protected:
    Packet* fresh() { return packet({.messageType = 0}); }
};

TEST_F(PacketHandles, HandlesSurviveRemovalAnywhereInTheOwningList)
{
    model::OwningPacketDeque all;
    constexpr int listCount = 3;
    model::PacketHandleList lists[listCount];
    for (auto& list : lists)
        list.bind(&all);
    std::vector<Packet*> expected[listCount];
    std::vector<model::PacketHandle> gone;  // handles of packets that left
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step) {
        const unsigned action = random() % 8;
        if (action < 5 || all.empty()) {
            Packet* p = fresh();
            all.pushBack(p);
            for (int l = 0; l < listCount; ++l)
                if (random() % (l + 1) == 0) {
                    ASSERT_TRUE(lists[l].pushBack(p));
                    expected[l].push_back(p);
                }
            continue;
        }
        // Front (as oldest-first), back, or anywhere (as a relocated chunk).
        const std::uint32_t index = action == 5 ? 0 : action == 6 ? all.size() - 1 : random() % all.size();
        const Packet* leaving = all.at(index);
        const auto handle = all.handleOf(leaving);
        ASSERT_TRUE(handle);
        for (int l = 0; l < listCount; ++l) {
            lists[l].remove(leaving);
            std::erase(expected[l], leaving);
        }
        all.erase(index);
        EXPECT_EQ(all.resolve(*handle), nullptr);
        gone.push_back(*handle);
    }
    for (int l = 0; l < listCount; ++l) {
        ASSERT_EQ(lists[l].size(), expected[l].size());
        for (std::uint32_t i = 0; i < lists[l].size(); ++i)
            ASSERT_EQ(lists[l].at(i), expected[l][i]) << "list " << l << " position " << i;
    }
    for (std::uint32_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all.resolve(*all.handleOf(all.at(i))), all.at(i));
    for (const model::PacketHandle handle : gone)
        EXPECT_EQ(all.resolve(handle), nullptr);
    EXPECT_FALSE(all.full());
}

TEST_F(PacketHandles, BackwardWalksAndTheDuplicateTestAgreeWithPlainResolution)
{
    model::OwningPacketDeque all;
    model::PacketHandleList list(&all);
    std::mt19937 random(11);
    // Few sequenceIds, so that copies are found; removals in the middle make many runs.
    for (int step = 0; step < 3000; ++step) {
        if (random() % 4 != 0 || all.empty()) {
            Packet* p = packet({.messageType = 0, .sequenceId = static_cast<std::uint16_t>(random() % 6)});
            all.pushBack(p);
            if (random() % 2 == 0)
                list.pushBack(p);
            continue;
        }
        const std::uint32_t index = random() % all.size();
        list.remove(all.at(index));
        all.erase(index);
        // Also handles whose packets left: the walk passes over them.
        if (step % 97 == 0 && !all.empty())
            all.erase(0);
        model::OwningPacketDeque::BackwardResolver backward(all);
        for (std::uint32_t i = list.size(); i-- > 0;)
            ASSERT_EQ(backward(list.handleAt(i)), all.resolve(list.handleAt(i))) << step << " at " << i;
        model::OwningPacketDeque::BackwardResolver jumping(all);
        for (int k = 0; k < 8 && !list.empty(); ++k) {
            const model::PacketHandle h = list.handleAt(static_cast<std::uint32_t>(random() % list.size()));
            ASSERT_EQ(jumping(h), all.resolve(h)) << step;
        }
        Packet* probe = packet({.messageType = 0, .sequenceId = static_cast<std::uint16_t>(random() % 6)});
        qv2::markDuplicate<model::PacketHandleList>(list, *probe);
        const std::int64_t expected = probe->originID();
        probe->setOriginID(-1);
        markDuplicate(list, *probe);
        ASSERT_EQ(probe->originID(), expected) << step;
        delete probe;
    }
}

// The duplicate test passes over the newest packets by their hints: against the plain walk
// over every packet, with frames that differ in length, sender, domain and transport, cut
// before their sequenceId or stored without bytes, kinds changed after filing (as two-step
// pairing does), probes sharing an element's id, and removals near the back.
TEST_F(PacketHandles, TheDuplicateTestWithHintsAgreesWithThePlainWalk)
{
    std::mt19937 random(3);
    const auto variety = [&] {
        FrameSpec spec{.messageType = 0, .sequenceId = static_cast<std::uint16_t>(random() % 6)};
        spec.portNumber = static_cast<std::uint16_t>(1 + random() % 2);
        spec.domain = random() % 6 == 0 ? 4 : 0;
        if (random() % 8 == 0)
            spec.bodySize = 20;
        if (random() % 10 == 0)
            spec.wire = Wire::l2;
        const std::vector<std::uint8_t> frame = buildFrame(spec);
        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000;
        header.len = static_cast<std::uint32_t>(frame.size());
        const unsigned cut = random() % 16;
        header.caplen = cut == 0 ? 0 : cut == 1 ? 60 : header.len;  // none, before the sequenceId, all
        auto* p = new Packet("eth0", 0xFFFF, header, frame.data(), 0);
        p->id = static_cast<std::int64_t>(Packet::assignId());
        return p;
    };
    model::OwningPacketDeque all;
    model::PacketHandleList list(&all);
    int found = 0;
    for (int step = 0; step < 6000; ++step) {
        Packet* probe = variety();
        if (const Packet* twin = list.empty() ? nullptr : list.at(static_cast<std::uint32_t>(random() % list.size()));
            twin && random() % 10 == 0)
            probe->id = twin->id;
        qv2::markDuplicate<model::PacketHandleList>(list, *probe);
        const std::int64_t expected = probe->originID();
        probe->setOriginID(-1);
        markDuplicate(list, *probe);
        ASSERT_EQ(probe->originID(), expected) << step;
        found += expected != -1;
        const unsigned action = random() % 20;
        if (action < 12 || list.empty()) {
            probe->id = static_cast<std::int64_t>(Packet::assignId());
            all.pushBack(probe);
            if (action % 3 != 0)
                list.pushBack(probe);
            continue;
        }
        delete probe;
        const std::uint32_t n = list.size();
        if (action < 16) {
            const std::uint32_t index = action < 14 ? n - 1 - static_cast<std::uint32_t>(random() % std::min(n, 20u))
                                                    : static_cast<std::uint32_t>(random() % n);
            const Packet* leaving = list.at(index);
            list.erase(index);
            all.remove(leaving);
        } else if (action < 18) {
            if (Packet* filed = list.at(static_cast<std::uint32_t>(random() % n)))
                filed->messageKind = static_cast<std::int8_t>(random() % 3);
        } else {
            all.erase(0);  // left the owning list first: the walk passes over its handle
        }
    }
    EXPECT_GT(found, 500);
}

// A block of 128 handles costs its 16-byte head and 128 rests of the width that the
// handles' departure from their mean step needs (not the step itself); the ring of block
// pointers starts at 4 slots of 8 bytes.
TEST_F(PacketHandles, BlocksTakeTheNarrowestWidthAndTheAccountingTheirTrueSize)
{
    struct Case {
        const char* name;
        std::uint32_t (*gap)(std::uint32_t i);  // arrivals from listed packet i - 1 to i
        std::uint32_t width;                     // bytes per rest of a full block
    };
    const Case cases[] = {
        {"every arrival", [](std::uint32_t) { return 1u; }, 1},
        {"every 1041st", [](std::uint32_t) { return 1041u; }, 1},
        {"1 and 200 in turn", [](std::uint32_t i) { return i % 2 ? 200u : 1u; }, 1},
        {"1 and 300 in turn", [](std::uint32_t i) { return i % 2 ? 300u : 1u; }, 2},
        {"a far jump in each block", [](std::uint32_t i) { return i % 64 == 32 ? 70000u : 1u; }, 4},
    };
    for (const Case& c : cases) {
        model::OwningPacketDeque all;
        model::PacketHandleList list(&all);
        std::vector<Packet*> expected;
        std::uint64_t charged = 0;  // what the list's own calls added to the accounting
        constexpr std::uint32_t handles = 2 * model::PacketHandleList::blockHandles;
        for (std::uint32_t i = 0; i < handles; ++i) {
            for (std::uint32_t g = 1; g < c.gap(i); ++g)
                all.pushBack(nullptr);  // arrivals the list does not take
            expected.push_back(fresh());
            all.pushBack(expected.back());
            const std::uint64_t before = service->memoryStore->modelBytes();
            ASSERT_TRUE(list.pushBack(expected.back()));
            charged += service->memoryStore->modelBytes() - before;
        }
        const std::uint64_t bytes = 2 * (16 + model::PacketHandleList::blockHandles * c.width) + 4 * 8;
        EXPECT_EQ(list.chargedBytes(), bytes) << c.name;
        EXPECT_EQ(charged, bytes) << c.name;
        for (std::uint32_t i = 0; i < list.size(); ++i)
            ASSERT_EQ(list.at(i), expected[i]) << c.name << " at " << i;
        const std::uint64_t before = service->memoryStore->modelBytes();
        list.clear();
        EXPECT_EQ(list.chargedBytes(), 0u);
        EXPECT_EQ(before - service->memoryStore->modelBytes(), bytes) << c.name;
    }
}

TEST_F(PacketHandles, ForeignPacketsAreRefused)
{
    model::OwningPacketDeque all;
    model::PacketHandleList list(&all);
    Packet* owned = fresh();
    all.pushBack(owned);
    Packet* foreign = fresh();
    const std::uint64_t before = service->memoryStore->modelBytes();
    EXPECT_TRUE(list.pushBack(owned));
    EXPECT_FALSE(list.pushBack(foreign));
    EXPECT_EQ(list.size(), 1u);
    list.clear();
    EXPECT_EQ(service->memoryStore->modelBytes(), before);
    delete foreign;
}

// The compact blocks against a plain vector: gaps of every width (a block widens as a far
// handle comes, and is narrowed again when written anew), numbers running past 2^32, and
// removals at both ends and in the middle of narrow and wide blocks.
TEST_F(PacketHandles, CompactBlocksHoldWhatAPlainListHolds)
{
    struct Case {
        const char* name;
        std::uint64_t firstNumber;
        std::uint32_t wideGap;  // now and then a gap of up to this many arrivals
    };
    const Case cases[] = {
        {"narrow", 0, 3},
        {"two bytes", 0, 3000},
        {"four bytes", 0, 70000},
        {"past 2^32", (std::uint64_t{1} << 32) - 20000, 3000},
    };
    for (const Case& c : cases) {
        model::OwningPacketDeque all(c.firstNumber);
        model::PacketHandleList list(&all);
        std::vector<Packet*> expected;
        std::vector<model::PacketHandle> handles;
        std::mt19937 random(5);
        std::int64_t charged = 0;  // what the list's own calls changed in the accounting
        const auto accounted = [&](auto call) {
            const std::uint64_t before = service->memoryStore->modelBytes();
            call();
            charged += static_cast<std::int64_t>(service->memoryStore->modelBytes() - before);
        };
        bool wrapped = false;
        for (int step = 0; step < 5000; ++step) {
            const unsigned action = random() % 10;
            if (action < 6 || expected.empty()) {
                std::uint32_t gap = random() % 3;
                if (random() % 40 == 0)
                    gap = static_cast<std::uint32_t>(random() % c.wideGap);
                for (std::uint32_t g = 0; g < gap; ++g)
                    all.pushBack(nullptr);  // arrivals the list does not take
                Packet* p = fresh();
                all.pushBack(p);
                bool pushed = false;
                accounted([&] { pushed = list.pushBack(p); });
                ASSERT_TRUE(pushed);
                expected.push_back(p);
                handles.push_back(*all.handleOf(p));
                wrapped = wrapped || handles.back() < handles.front();
            } else {
                const std::uint32_t index = action == 6   ? 0
                                            : action == 7 ? list.size() - 1
                                                          : static_cast<std::uint32_t>(random() % list.size());
                accounted([&] { list.erase(index); });
                expected.erase(expected.begin() + index);
                handles.erase(handles.begin() + index);
            }
            if (step % 50 != 0 && step != 4999)
                continue;
            ASSERT_EQ(list.size(), expected.size()) << c.name << " step " << step;
            for (std::uint32_t i = 0; i < list.size(); ++i) {
                ASSERT_EQ(list.handleAt(i), handles[i]) << c.name << " step " << step << " at " << i;
                ASSERT_EQ(list.at(i), expected[i]) << c.name << " step " << step << " at " << i;
            }
            ASSERT_EQ(charged, static_cast<std::int64_t>(list.chargedBytes())) << c.name << " step " << step;
        }
        EXPECT_EQ(wrapped, c.firstNumber != 0) << c.name;
        EXPECT_LT(list.chargedBytes(), list.size() * (c.wideGap <= 3 ? 2u : 5u)) << c.name;
        accounted([&] { list.clear(); });
        EXPECT_EQ(charged, 0) << c.name;
    }
}

} // namespace packetHandleListTest
} // namespace qv2::test
