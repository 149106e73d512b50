/*
 * Checks how the packet store splits its memory ceiling between chunks of frame bytes and the
 * memory charged for everything else. The fixture builds a service, installs a small store in it
 * and attaches a model that remembers frames; when the store needs room it hands a chunk to the
 * model, which frees its frames there. The tests size ceilings and chunks so that a known frame
 * triggers relocation, then compare chunk ids, positions, claims and byte counts. Frames allocated
 * directly from the store stay unknown to the model and stand for packets still in flight.
 */
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include <sanitizer/asan_interface.h>

#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "foundation/MemoryStoreModel.h"

namespace {

using qv2::MemoryStore;

// Owns a service and a model for one test. The model must go first in TearDown, because its
// destructor still writes to the service to detach its releaser.
class MemoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override { service = new qv2::Quorvane(0, 0); }
    void TearDown() override
    {
        model.reset();
        delete service;
    }
    // A store with the given ceiling and first chunk size, installed in the service.
    MemoryStore& install(std::uint64_t maxBytes, std::uint64_t chunkSize)
    {
        // Call this once per service. Assigning over a live model would build the new one first
        // and then destroy the old one, whose destructor clears the releaser just set; tables
        // therefore call restart() before each install.
        service->memoryStore = new MemoryStore(maxBytes, chunkSize);
        model = std::make_unique<qv2::test::FrameModel>(*service);
        return *service->memoryStore;
    }
    // A fresh service, for one row of a table.
    void restart()
    {
        TearDown();
        SetUp();
    }
    std::uint8_t* store1k() { return storeOf(0xAB); }
    std::uint8_t* storeOf(std::uint8_t pattern, std::uint32_t n = 1000)
    {
        std::uint8_t* p = service->memoryStore->allocate(n);
        // A refused allocation is returned as null and never reaches the model. A frame joins the
        // model only after allocate has returned, so relocation inside that call can't release it.
        if (p) {
            std::memset(p, pattern, n);
            model->add({p, n, pattern});
        }
        return p;
    }

    qv2::Quorvane* service = nullptr;
    std::unique_ptr<qv2::test::FrameModel> model;
};

TEST_F(MemoryStoreTest, CeilingFromPercentageOrMax)
{
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    // sysinfo reports RAM in units of mem_unit bytes, so the product is needed to get bytes.
    const std::uint64_t ram = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    ASSERT_GT(ram, 0u);
    EXPECT_EQ(qv2::totalSystemMemory(), ram);
    struct Case {
        const char* section;
        double percentage;
    };
    const double twoGiB = 2147483648.0;
    // A percentage that is out of range or not a number is ignored in favour of a usable max, and
    // without one the default of 10 holds. On a machine with 8 GiB, a max of 2 GiB becomes 25
    // percent. Results below 0.01 are raised to 0.01.
    const Case cases[] = {
        {R"({})", 10.0},
        {R"({"percentage": 25})", 25.0},
        {R"({"percentage": 150})", 10.0},
        {R"({"percentage": 150, "max": 2147483648})", std::max(0.01, twoGiB / ram * 100.0)},
        {R"({"percentage": 0.005, "max": 1})", 0.01},
        {R"({"percentage": "20"})", 10.0},
        {R"({"max": -5})", 10.0},
        {R"(null)", 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        MemoryStore store(nlohmann::json::parse(c.section));
        EXPECT_DOUBLE_EQ(store.percentage, c.percentage);
        // Adding 0.5 before the cast rounds to the nearest byte: 10 percent of 8589934592 is
        // 858993459.2, which gives 858993459.
        EXPECT_EQ(store.maxBytes, static_cast<std::uint64_t>(c.percentage / 100.0 * ram + 0.5));
        EXPECT_EQ(store.chunkSize, MemoryStore::defaultChunkSize);
        EXPECT_EQ(store.totalRam, ram);
    }
    MemoryStore store(nlohmann::json::parse(R"({"chunkSize": 1048576})"));
    EXPECT_EQ(store.chunkSize, 1048576u);
    store.configure(nlohmann::json::parse(R"({"chunkSize": 16})"));
    EXPECT_EQ(store.chunkSize, MemoryStore::minChunkSize);
}

TEST_F(MemoryStoreTest, AccountingMovesIntoTheStoreAndNeverGoesNegative)
{
    // With no store yet, charges gather in the service: 100 - 30 leaves 70, and taking away 1000
    // stops at 0 instead of wrapping.
    qv2::chargeMemory(100);
    qv2::unchargeMemory(30);
    EXPECT_EQ(service->fallbackMemory, 70u);
    qv2::unchargeMemory(1000);
    EXPECT_EQ(service->fallbackMemory, 0u);
    qv2::chargeMemory(40);

    service->configureMemory(nlohmann::json::parse(R"({"percentage": 10})"));
    MemoryStore& store = *service->memoryStore;
    EXPECT_EQ(service->fallbackMemory, 0u);
    // The 40 bytes charged before the store existed move into it, together with the sizes of the
    // store, service and logger objects.
    EXPECT_EQ(store.externalBytes, 40 + sizeof(MemoryStore) + sizeof(qv2::Quorvane) + sizeof(qv2::Logger));
    const auto json = store.toJson();
    EXPECT_EQ(json["used"]["data"], 0);
    EXPECT_EQ(json["used"]["model"], store.externalBytes);
    EXPECT_EQ(json["used"]["total"], store.externalBytes);
    EXPECT_EQ(json["maxBytes"], store.maxBytes);
    EXPECT_EQ(json["chunkSize"], MemoryStore::defaultChunkSize);
    EXPECT_DOUBLE_EQ(json["percentage"].get<double>(), 10.0);
    // Past the ceiling the model's figure is still the true one.
    const std::uint64_t charged = store.externalBytes;
    store.externalBytes = store.maxBytes + 4096;
    EXPECT_EQ(store.toJson()["used"]["model"], store.maxBytes + 4096);
    EXPECT_EQ(store.toJson()["used"]["total"], store.maxBytes + 4096);
    // The real figure is put back because the next call casts it to 32 bits, which could cut off a
    // value near the ceiling.
    store.externalBytes = charged;

    store.subtractExternal(static_cast<std::uint32_t>(store.externalBytes + 1));
    EXPECT_EQ(store.externalBytes, 0u);
}

TEST_F(MemoryStoreTest, FreeingStepsBackOnlyTheMostRecentAllocation)
{
    install(1 << 24, 1 << 20);
    std::uint8_t* a = service->memoryStore->allocate(100);
    std::uint8_t* b = service->memoryStore->allocate(200);
    qv2::MemoryChunk* chunk = service->memoryStore->chunks.back();
    EXPECT_EQ(chunk->position(), 300u);
    EXPECT_EQ(chunk->claims(), 2u);
    // a ends at 100 while the position is 300, so freeing it only drops a claim. b ends exactly at
    // 300, so freeing it moves the position back to 100; the gap left by a is not reclaimed.
    service->memoryStore->free(a, 100);
    EXPECT_EQ(chunk->position(), 300u);
    EXPECT_EQ(chunk->claims(), 1u);
    service->memoryStore->free(b, 200);
    EXPECT_EQ(chunk->position(), 100u);
    // The only chunk stays even without claims; a stray free never wraps claims.
    EXPECT_EQ(service->memoryStore->chunks.size(), 1u);
    chunk->free(chunk->buffer, 0);
    chunk->free(chunk->buffer + 10, 10);
    EXPECT_EQ(chunk->claims(), 0u);
}

TEST_F(MemoryStoreTest, FrameLargerThanAChunkIsRefusedWithoutRelocation)
{
    MemoryStore& store = install(1 << 20, 65536);
    ASSERT_NE(store.allocate(1000), nullptr);
    EXPECT_EQ(store.allocate(65537), nullptr);
    EXPECT_TRUE(model->released.empty());
    EXPECT_EQ(store.chunks.size(), 1u);
}

TEST_F(MemoryStoreTest, SingleChunkAtTheCeilingHalvesAndIsReplaced)
{
    // 131 frames take 131000 of 131072 bytes, so the next one doesn't fit. A second chunk of that
    // size would need 262144 bytes, above the ceiling of 200000, so the only chunk is given up for
    // one of half the size.
    MemoryStore& store = install(200000, 131072);
    for (int i = 0; i < 131; ++i)
        ASSERT_NE(store1k(), nullptr);
    const std::uint64_t firstId = store.chunks.front()->id;
    ASSERT_NE(store1k(), nullptr);
    EXPECT_EQ(model->released, std::vector<std::uint64_t>{firstId});
    EXPECT_EQ(store.chunkSize, 65536u);
    ASSERT_EQ(store.chunks.size(), 1u);
    EXPECT_EQ(store.chunks.front()->size, 65536u);
    EXPECT_NE(store.chunks.front()->id, firstId);
    EXPECT_EQ(model->frames.size(), 1u);
    // Never below one frame of the largest snap length.
    for (int i = 0; i < 200; ++i)
        ASSERT_NE(store1k(), nullptr);
    EXPECT_EQ(store.chunkSize, MemoryStore::minChunkSize);
}

TEST_F(MemoryStoreTest, SeveralChunksAtTheCeilingRotateTheOldest)
{
    // The ceiling holds four and a half chunks. Each chunk takes 65 frames and leaves 536 bytes
    // over, so the loop stops at 260 frames with no room for a fifth chunk.
    MemoryStore& store = install(4 * 65536 + 32768, 65536);
    while (store.chunks.size() < 4 || store.chunks.back()->position() + 1000 <= 65536)
        ASSERT_NE(store1k(), nullptr);
    ASSERT_EQ(store.chunks.size(), 4u);
    const std::uint64_t oldest = store.chunks.front()->id;
    const std::uint64_t dataBefore = store.dataBytes();
    const std::size_t framesBefore = model->frames.size();

    ASSERT_NE(store1k(), nullptr);
    EXPECT_EQ(model->released, std::vector<std::uint64_t>{oldest});
    EXPECT_EQ(store.chunks.back()->id, oldest);
    EXPECT_EQ(store.chunks.back()->position(), 1000u);
    // Chunks count with their full size here, not their filled part: the total stays the same
    // although the stored frames drop from 260 to 260 - 65 + 1 = 196.
    EXPECT_EQ(store.dataBytes(), dataBefore);
    EXPECT_EQ(model->frames.size(), framesBefore - 65 + 1);
    EXPECT_EQ(store.chunkSize, 65536u);
}

// The model's share counts against the ceiling too: when it grows into it, the next frame
// makes room by dropping the oldest packets, even though the newest chunk has space left.
TEST_F(MemoryStoreTest, ModelShareAtTheCeilingRelocatesTheOldestChunk)
{
    struct Case {
        const char* name;
        std::uint64_t chunkSize;
        int chunks;                 // filled before the model share grows
        bool oldestBecomesNewest;   // several chunks rotate
        std::uint64_t sizeAfter;    // of the chunk that takes the next frame
        bool sameChunk;             // a single chunk at the smallest size is reused as it is
    };
    const Case cases[] = {
        {"several chunks", 65536, 3, true, 65536, true},
        {"one chunk halves", 131072, 1, false, 65536, false},
        {"one chunk at the smallest size", 65536, 1, false, 65536, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        MemoryStore& store = install(1 << 20, c.chunkSize);
        while (store.chunks.size() < static_cast<std::uint32_t>(c.chunks) || store.chunks.back()->position() < 10000)
            ASSERT_NE(store1k(), nullptr);
        ASSERT_EQ(store.chunks.size(), static_cast<std::uint32_t>(c.chunks));
        ASSERT_TRUE(model->released.empty());
        const std::uint64_t oldest = store.chunks.front()->id;
        const std::size_t framesBefore = model->frames.size();
        // Nothing has been freed yet, so the position counts the frames: 65000 / 1000 = 65 in a
        // full chunk. With a single chunk, all frames are in it.
        const std::size_t inOldest = c.chunks == 1 ? framesBefore : store.chunks.front()->position() / 1000;

        // Raises the total to exactly the ceiling while the newest chunk is filled only to 10000,
        // so lack of chunk space can't be what triggers the relocation.
        store.addExternal(static_cast<std::uint32_t>(store.maxBytes - store.totalBytes()));
        ASSERT_NE(store1k(), nullptr);
        EXPECT_EQ(model->released, std::vector<std::uint64_t>{oldest});
        EXPECT_EQ(model->frames.size(), framesBefore - inOldest + 1);
        EXPECT_EQ(store.chunks.size(), static_cast<std::uint32_t>(c.chunks));
        EXPECT_EQ(store.chunks.back()->position(), 1000u);
        EXPECT_EQ(store.chunks.back()->size, c.sizeAfter);
        EXPECT_EQ(store.chunkSize, c.sizeAfter);
        EXPECT_EQ(store.chunks.back()->id == oldest, c.sameChunk);
        if (c.oldestBecomesNewest) {
            EXPECT_EQ(store.chunks.back()->id, oldest);
        }

        // Below the ceiling again, frames go on filling the newest chunk.
        store.subtractExternal(static_cast<std::uint32_t>(store.externalBytes));
        ASSERT_NE(store1k(), nullptr);
        EXPECT_EQ(model->released.size(), 1u);
        EXPECT_EQ(store.chunks.back()->position(), 2000u);
    }
}

// A frame not yet handed to the model keeps its chunk even when the model share, not the
// chunks, reached the ceiling.
TEST_F(MemoryStoreTest, ModelShareAtTheCeilingNeverReusesBytesOfFramesInFlight)
{
    MemoryStore& store = install(1 << 20, 65536);
    // Allocated without telling the model, so the releaser can't free it. Its claim outlives the
    // relocation and forces the chunk into draining.
    std::uint8_t* inFlight = store.allocate(1000);
    std::memset(inFlight, 0x5A, 1000);
    ASSERT_NE(storeOf(0x11), nullptr);
    const std::uint64_t first = store.chunks.front()->id;
    store.addExternal(static_cast<std::uint32_t>(store.maxBytes));
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(storeOf(0x22), nullptr);
    ASSERT_EQ(store.draining.size(), 1u);
    EXPECT_EQ(store.draining.front()->id, first);
    EXPECT_EQ(store.chunks.size(), 1u);
    EXPECT_EQ(model->frames.size(), 1u);  // each frame dropped the one before
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(inFlight[i], 0x5A);
    store.free(inFlight, 1000);
    EXPECT_TRUE(store.draining.empty());
}

TEST_F(MemoryStoreTest, FirstChunkFitsUnderTheModelShare)
{
    struct Case {
        std::uint64_t modelShare;
        std::uint64_t firstChunk;
    };
    const std::uint64_t ceiling = 2 << 20;
    // The configured 1 MiB is halved until it fits what the model share leaves. With 1200000 of
    // 2097152 taken, 897152 remain, so 524288 is chosen; with 1700000 taken, 397152 remain, which
    // gives 262144.
    const Case cases[] = {
        {0, 1 << 20},
        {1200000, 1 << 19},
        {1700000, 1 << 18},
        {ceiling - 70000, 65536},
        {ceiling, MemoryStore::minChunkSize},  // never below one frame of the snap length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modelShare);
        restart();
        MemoryStore& store = install(ceiling, 1 << 20);
        // The store already carries some external bytes, so only the difference is added. The min
        // keeps the unsigned subtraction from wrapping when the wanted share is smaller, as in the
        // row with 0.
        store.addExternal(static_cast<std::uint32_t>(c.modelShare - std::min(c.modelShare, store.externalBytes)));
        ASSERT_NE(store.allocate(100), nullptr);
        ASSERT_EQ(store.chunks.size(), 1u);
        EXPECT_EQ(store.chunks.front()->size, c.firstChunk);
        EXPECT_EQ(store.chunkSize, c.firstChunk);
    }
}

TEST_F(MemoryStoreTest, ChunksInTheirJsonForm)
{
    MemoryStore& store = install(1 << 24, 65536);
    ASSERT_NE(store.allocate(60000), nullptr);
    ASSERT_NE(store.allocate(60000), nullptr);
    ASSERT_EQ(store.chunks.size(), 2u);
    const auto begin = [](const qv2::MemoryChunk* chunk) {
        std::ostringstream text;
        text << static_cast<const void*>(chunk->buffer);
        return text.str();
    };
    const qv2::MemoryChunk* first = store.chunks.at(0);
    const qv2::MemoryChunk* second = store.chunks.at(1);
    // An index of -1 leaves _index out; the list form below adds each chunk's place.
    EXPECT_EQ(first->toJson(-1), (nlohmann::json{{"id", first->id}, {"begin", begin(first)}, {"pos", 60000},
                                                 {"claims", 1}, {"relocating", false}}));
    EXPECT_EQ(begin(first).rfind("0x", 0), 0u);
    const nlohmann::json all = store.chunks.toJson();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (nlohmann::json{{"id", first->id}, {"_index", 0}, {"begin", begin(first)}, {"pos", 60000},
                                      {"claims", 1}, {"relocating", false}}));
    EXPECT_EQ(all[1]["id"], second->id);
    EXPECT_EQ(all[1]["_index"], 1);
    EXPECT_NE(all[1]["begin"], all[0]["begin"]);
}

#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The test is nested because a preprocessor without that
// macro couldn't parse the call in the same condition.
#define QV_TEST_ASAN 1
#endif
#endif

// Under AddressSanitizer only the bytes handed out may be read; reading one byte past a
// frame is reported.
TEST_F(MemoryStoreTest, FreeSpaceIsPoisonedUnderAddressSanitizer)
{
#ifndef QV_TEST_ASAN
    GTEST_SKIP() << "not an AddressSanitizer build";
#else
    MemoryStore& store = install(1 << 24, 65536);
    const auto poisoned = [](const std::uint8_t* p) { return __asan_address_is_poisoned(p) != 0; };
    // Frames are packed without padding, so with 61 bytes the end of a and the start of b share
    // one of AddressSanitizer's 8-byte granules. Freeing b must poison its bytes and still leave a
    // + 60 readable.
    std::uint8_t* a = store.allocate(61);
    std::uint8_t* b = store.allocate(100);
    EXPECT_FALSE(poisoned(a));
    EXPECT_FALSE(poisoned(a + 60));
    EXPECT_FALSE(poisoned(b + 99));
    EXPECT_TRUE(poisoned(b + 100));
    EXPECT_TRUE(poisoned(store.chunks.back()->buffer + 65535));
    store.free(b, 100);
    EXPECT_TRUE(poisoned(b));
    EXPECT_FALSE(poisoned(a + 60));
    store.free(a, 61);
    EXPECT_TRUE(poisoned(a));
    // The block runs in a child process, so the report ends only that one. The volatile read keeps
    // the compiler from dropping the access.
    EXPECT_DEATH(
        {
            std::uint8_t* c = store.allocate(10);
            std::fprintf(stderr, "%d\n", *static_cast<volatile std::uint8_t*>(c + 10));
        },
        "use-after-poison");
#endif
}

TEST_F(MemoryStoreTest, LastClaimDeletesAChunkUnlessItIsTheOnlyOne)
{
    MemoryStore& store = install(1 << 24, 65536);
    std::uint8_t* first = store.allocate(60000);
    std::uint8_t* second = store.allocate(60000);  // opens a second chunk
    ASSERT_EQ(store.chunks.size(), 2u);
    const std::uint64_t accountWithTwo = store.externalBytes;
    store.free(first, 60000);
    ASSERT_EQ(store.chunks.size(), 1u);
    // A chunk's own object and its slot in the list are charged as external bytes, so deleting it
    // gives both back.
    EXPECT_EQ(store.externalBytes, accountWithTwo - sizeof(qv2::MemoryChunk) - qv2::slotBytes);
    store.free(second, 60000);
    EXPECT_EQ(store.chunks.size(), 1u);
}

// A frame not yet handed to the model keeps its bytes when its chunk is relocated; the
// chunk is set aside and freed with its last claim.
TEST_F(MemoryStoreTest, RelocationNeverReusesBytesOfFramesOutsideTheModel)
{
    // Room for two and a half chunks. The frame in flight and 64 model frames fill the first, 65
    // more the second, so the next frame must relocate the first.
    MemoryStore& store = install(2 * 65536 + 32768, 65536);
    std::uint8_t* inFlight = store.allocate(1000);
    std::memset(inFlight, 0x5A, 1000);
    while (store.chunks.size() < 2 || store.chunks.back()->position() + 1000 <= 65536)
        ASSERT_NE(storeOf(0x11), nullptr);
    const std::uint64_t oldest = store.chunks.front()->id;
    const std::uint64_t accountBefore = store.externalBytes;

    ASSERT_NE(storeOf(0x22), nullptr);
    EXPECT_EQ(model->released, std::vector<std::uint64_t>{oldest});
    ASSERT_EQ(store.draining.size(), 1u);
    EXPECT_EQ(store.draining.front()->id, oldest);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(inFlight[i], 0x5A);
    // 200 frames need more than three chunks, so newer chunks are recycled as well while the first
    // is still draining.
    for (int i = 0; i < 200; ++i)
        ASSERT_NE(storeOf(0x33), nullptr);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(inFlight[i], 0x5A);
    // The draining chunk can't be reused yet, so the data may exceed the ceiling by that one
    // chunk.
    EXPECT_LE(store.dataBytes(), store.maxBytes + 65536);

    store.free(inFlight, 1000);
    EXPECT_TRUE(store.draining.empty());
    EXPECT_LE(store.externalBytes, accountBefore);
}

TEST_F(MemoryStoreTest, DestroyingTheStoreReturnsEveryCharge)
{
    const std::uint64_t before = service->fallbackMemory;
    install(1 << 24, 65536);
    for (int i = 0; i < 300; ++i)
        ASSERT_NE(store1k(), nullptr);
    // 300 frames spread over five chunks. Freeing them deletes chunks as their last claims go,
    // except the final one, which is left for the store's destructor.
    model->clear();
    qv2::chargeMemory(0);
    delete service->memoryStore;
    // The service is deleted later in TearDown and must not be left with a dangling pointer.
    service->memoryStore = nullptr;
    EXPECT_EQ(service->fallbackMemory, before);
}

} // namespace
