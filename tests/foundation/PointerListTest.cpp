/*
 * Tests owning and borrowing pointer lists through elements that log their own destruction. A list
 * charges 8 bytes per slot to the service's memory account, and an element's destructor notes its
 * id and the account at that moment, so the tests can tell which elements were deleted, in what
 * order, and whether the charge had gone by then. The fixture creates the service before each test
 * and deletes it afterwards; it has to outlive the elements, because their destructor reads the
 * account from it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/Quorvane.h"
#include "foundation/PointerList.h"

namespace {

// An element that records its own deletion and what the accounting held at that moment.
struct Item {
    // Static, since a deleted item cannot keep its own record; SetUp empties both lists so that no
    // test sees the deletions of the one before.
    static inline std::vector<std::uint64_t> deletions;  // ids, in deletion order
    static inline std::vector<std::uint64_t> accountAtDeletion;

    explicit Item(std::uint64_t id) : id(id) {}
    ~Item()
    {
        deletions.push_back(id);
        accountAtDeletion.push_back(qv2::Quorvane::getInstance()->fallbackMemory);
    }
    nlohmann::json toJson(std::int64_t index) const { return {{"id", id}, {"_index", index}}; }

    std::uint64_t id;
};

class PointerListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service = new qv2::Quorvane(0, 0);
        Item::deletions.clear();
        Item::accountAtDeletion.clear();
    }
    void TearDown() override { delete service; }
    std::uint64_t account() const { return service->fallbackMemory; }

    qv2::Quorvane* service = nullptr;
};

template <typename List>
void fill(List& list, std::initializer_list<std::uint64_t> ids)
{
    for (auto id : ids)
        list.pushBack(new Item(id));
}

TEST_F(PointerListTest, ClearUnchargesAllSlotsBeforeDeletingOwnedElements)
{
    {
        qv2::PointerList<Item> owning(true);
        fill(owning, {1, 2, 3});
        EXPECT_EQ(account(), 24u);
        owning.clear();
        EXPECT_EQ(Item::deletions, (std::vector<std::uint64_t>{1, 2, 3}));
        // Three zeros mean that all 24 bytes were given back before the first delete; uncharging
        // slot by slot would have left 16, 8 and 0.
        EXPECT_EQ(Item::accountAtDeletion, (std::vector<std::uint64_t>{0, 0, 0}));
        EXPECT_TRUE(owning.empty());
    }
    Item a(7), b(8);
    {
        qv2::PointerDeque<Item> borrowing(false);
        borrowing.pushBack(&a);
        borrowing.pushFront(&b);
        EXPECT_EQ(account(), 16u);
        borrowing.clear();
        EXPECT_EQ(account(), 0u);
    }
    // The items a and b are on the stack and still alive here, so the count stays at the 3
    // deletions of the owning list; a borrowing list that deleted would add to it.
    EXPECT_EQ(Item::deletions.size(), 3u);
}

TEST_F(PointerListTest, EachRemovalDeletesExactlyItsElement)
{
    qv2::PointerDeque<Item> list(true);
    fill(list, {1, 2, 3, 4, 5});
    list.erase(1);            // 2
    list.popBack();           // 5
    list.popFront();          // 1
    list.remove(list.at(0));  // 3
    EXPECT_EQ(Item::deletions, (std::vector<std::uint64_t>{2, 5, 1, 3}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front()->id, 4u);
    EXPECT_EQ(account(), 8u);

    // Out of range and foreign pointers change nothing, the accounting included.
    Item stranger(99);
    list.erase(list.size());
    list.remove(&stranger);
    list.erase(qv2::noPosition);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(account(), 8u);

    // The list above keeps 8 bytes on the account, so a slot uncharged by mistake for the empty
    // list would show as a drop.
    qv2::PointerDeque<Item> empty(true);
    empty.popBack();
    empty.popFront();
    empty.clear();
    EXPECT_EQ(account(), 8u);
}

TEST_F(PointerListTest, DestroyingAnOwningListDeletesWhatItHolds)
{
    {
        qv2::PointerList<Item> list(true);
        fill(list, {1, 2});
        list.insert(1, new Item(9));
        EXPECT_EQ(list.indexOf(list.at(1)), 1u);
        EXPECT_EQ(list.at(1)->id, 9u);
        EXPECT_EQ(account(), 24u);
    }
    // Deletion runs from front to back, so the inserted 9 comes between 1 and 2.
    EXPECT_EQ(Item::deletions, (std::vector<std::uint64_t>{1, 9, 2}));
    EXPECT_EQ(account(), 0u);
}

TEST_F(PointerListTest, SwapKeepsTheAccount)
{
    qv2::PointerList<Item> a(true), b(true);
    fill(a, {1, 2, 3});
    fill(b, {4});
    a.swap(b);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(account(), 32u);
}

TEST_F(PointerListTest, SwapLeavesEachElementWithTheListThatDeletesIt)
{
    Item kept(7);
    {
        qv2::PointerList<Item> owning(true), viewing(false);
        fill(owning, {1, 2});
        viewing.pushBack(&kept);
        // The swap moves ownership along with the elements: owning now holds the stack item and
        // must not delete it, while viewing holds 1 and 2 and deletes them at the end of the
        // block.
        owning.swap(viewing);
        ASSERT_EQ(owning.size(), 1u);
        EXPECT_EQ(owning.at(0), &kept);
    }
    EXPECT_EQ(Item::deletions, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(account(), 0u);
}

TEST_F(PointerListTest, FindById)
{
    constexpr std::uint64_t none = qv2::noHint;
    struct Case {
        std::initializer_list<std::uint64_t> ids;
        std::uint64_t wanted;
        bool withHint;
        std::uint64_t hintIn;
        int mode;
        std::int64_t expectedId;  // -1: null
        std::uint64_t hintOut;
    };
    // The dense guess takes the wanted id minus the first id as the index: 12 - 10 = 2 hits, while
    // in 5, 6, 8, 9 the wanted 8 gives index 3, whose id is 9, so the scan has to find index 2.
    // Mode 0 accepts the first id at or above the wanted one, mode 1 only the id itself.
    const Case cases[] = {
        {{10, 11, 12}, 12, false, 0, 0, 12, 0},      // dense guess
        {{10, 11, 12}, 12, true, none, 1, 12, none},  // dense guess leaves the hint all ones
        {{10, 20, 30}, 25, true, none, 0, 30, 2},     // first id at or above
        {{10, 20, 30}, 25, true, none, 1, -1, none},  // exact: none
        {{10, 20, 30}, 20, true, 0, 1, 20, 1},        // found by the scan: hint set
        {{10, 20, 30}, 10, true, 0, 1, 10, none},     // direct hit at the hint
        {{10, 20, 30}, 10, true, 1, 0, 20, 1},        // scan starts at the hint
        {{10, 20, 30}, 31, true, none, 0, -1, none},  // past the end
        {{5, 6, 8, 9}, 8, true, none, 0, 8, 2},       // dense guess misses, scan finds it
        {{5, 6, 8, 9}, 7, true, none, 0, 8, 2},
        {{}, 1, true, none, 0, -1, none},
    };
    for (const auto& c : cases) {
        qv2::PointerList<Item> list(true);
        fill(list, c.ids);
        std::uint64_t hint = c.hintIn;
        Item* found = list.findById(c.wanted, c.withHint ? &hint : nullptr, c.mode);
        SCOPED_TRACE(testing::Message() << "wanted " << c.wanted << " mode " << c.mode << " hint " << c.hintIn);
        if (c.expectedId < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->id, static_cast<std::uint64_t>(c.expectedId));
        }
        if (c.withHint) {
            EXPECT_EQ(hint, c.hintOut);
        }
    }
}

TEST_F(PointerListTest, ToJsonWritesEveryElementWithItsIndex)
{
    qv2::PointerList<Item> list(true);
    EXPECT_EQ(list.toJson(), nlohmann::json::array());
    fill(list, {4, 6});
    EXPECT_EQ(list.toJson(), nlohmann::json::parse(R"([{"id":4,"_index":0},{"id":6,"_index":1}])"));
}

TEST_F(PointerListTest, AtCheckedRaisesOutOfRange)
{
    qv2::PointerList<Item> list(true);
    fill(list, {1});
    EXPECT_EQ(list.atChecked(0)->id, 1u);
    // With one element, index 1 equals the size and is the first that must throw.
    EXPECT_THROW(list.atChecked(1), std::out_of_range);
}

} // namespace
