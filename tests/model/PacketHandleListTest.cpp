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
        const auto& handles = list.handles();
        for (std::uint32_t i = list.size(); i-- > 0;)
            ASSERT_EQ(backward(handles[i]), all.resolve(handles[i])) << step << " at " << i;
        model::OwningPacketDeque::BackwardResolver jumping(all);
        for (int k = 0; k < 8 && !handles.empty(); ++k) {
            const model::PacketHandle h = handles[random() % handles.size()];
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

TEST_F(PacketHandles, SlotsCountFourBytesAndForeignPacketsAreRefused)
{
    model::OwningPacketDeque all;
    model::PacketHandleList list(&all);
    Packet* owned = fresh();
    all.pushBack(owned);
    Packet* foreign = fresh();
    const std::uint64_t before = service->memoryStore->modelBytes();
    EXPECT_TRUE(list.pushBack(owned));
    EXPECT_EQ(service->memoryStore->modelBytes() - before, 4u);
    EXPECT_FALSE(list.pushBack(foreign));
    EXPECT_EQ(list.size(), 1u);
    list.clear();
    EXPECT_EQ(service->memoryStore->modelBytes(), before);
    delete foreign;
}

} // namespace packetHandleListTest
} // namespace qv2::test
