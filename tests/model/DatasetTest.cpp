/*
 * Tests how a dataset creates, finds, links and removes scopes, devices and instances, and how the
 * memory they charge is given back. Two datasets work together: cache holds stored entries with
 * ids and customisations, and current holds what is built from traffic, where a new object takes
 * over from its twin in cache. A device has to exist before an instance can refer to it, and
 * packets and events are then hung on these. Removal is checked through what must be left: lists,
 * links, events and the memory account.
 */
#include "model/Dataset.h"

#include <algorithm>
#include <functional>
#include <set>

#include "ModelFixture.h"
#include "foundation/WallClock.h"

namespace qv2::test {
namespace {

using model::Device;
using model::Instance;
using model::Scope;

// A message kind is turned into the index of a packet list. None of the 16 kinds may yield 4, 5,
// 14 or 15, and the two response kinds land in the lists for sync and follow-up.
TEST(KindListIndex, MonitoringKindsShareTheBaseLists)
{
    for (std::int32_t kind = 0; kind < 16; ++kind) {
        const std::int32_t index = model::kindListIndex(kind);
        EXPECT_TRUE(index != 4 && index != 5 && index != 14 && index != 15) << kind;
    }
    EXPECT_EQ(model::kindListIndex(MessageKind::syncResp), MessageKind::sync);
    EXPECT_EQ(model::kindListIndex(MessageKind::syncRespFollowUp), MessageKind::followUp);
    EXPECT_EQ(model::kindListIndex(MessageKind::announce), MessageKind::announce);
}

// Ids count up per type and pass over those that cache holds, unless the new object has a twin
// there. With 0 and 2 stored, the new devices get 1 and 3, the twin gets 0, and the next one gets
// 4, because the twin did not use up a number.
TEST_F(ModelTest, IdsSkipCacheAndTwinsTakeTheirs)
{
    // "cache" knows device 0 (clock ...07) and 2, scope 1, instance 0 of clock ...07 port 3.
    cache().devices.pushBack(new Device(&cache(), nlohmann::json{{"id", 0}, {"clockID", "001b21fffe000007"},
                                                                  {"custom", {{"alias", "stored"}}}}));
    cache().devices.pushBack(new Device(&cache(), nlohmann::json{{"id", 2}, {"clockID", "001b21fffe000008"}}));
    cache().scopes.pushBack(new Scope(&cache(), nlohmann::json{{"id", 1}, {"version", "PTPv2"}, {"protocol", "IPv4"},
                                                                {"domain", 4}, {"custom", {{"name", "four"}}}}));
    Device* cachedDevice = cache().devices[0];
    auto* cachedInstance = new Instance(&cache(), cachedDevice, 3, nullptr);
    cache().instances.pushBack(cachedInstance);
    cachedInstance->customAddress = "10.9.9.9";
    EXPECT_EQ(cachedInstance->id, 0);

    // New devices skip 0 and 2; the twin takes 0 and its customisation.
    EXPECT_EQ(current().getDevice(identity(1), false)->id, 1);
    EXPECT_EQ(current().getDevice(identity(2), false)->id, 3);
    Device* twin = current().getDevice(identity(7), false);
    EXPECT_EQ(twin->id, 0);
    EXPECT_EQ(twin->customAlias, "stored");
    EXPECT_EQ(twin->href, "/api/current/devices/$0");
    EXPECT_EQ(current().getDevice(identity(9), false)->id, 4);

    Scope* s0 = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    // The temporary scope serves as the search key. Its version 0x12 still finds the stored PTPv2
    // entry with domain 4, so the upper digit takes no part in the match, and the entry's id 1 and
    // name come with it.
    Scope* s4 = current().getScope(Scope(&cache(), 0x12, 1, 4, 0xFFFF, 0, 0xFFFF));
    EXPECT_EQ(s0->id, 0);
    EXPECT_EQ(s4->id, 1);
    EXPECT_EQ(s4->name, "four");
    // Scope 0 is in use and 1 belongs to the stored entry, so domain 5 gets 2.
    EXPECT_EQ(current().getScope(Scope(&cache(), 2, 1, 5, 0xFFFF, 0, 0xFFFF))->id, 2);

    Instance* twinPort = current().getInstance(twin, 3, s0, false);
    EXPECT_EQ(twinPort->id, 0);
    EXPECT_EQ(twinPort->customAddress, "10.9.9.9");
    EXPECT_EQ(current().getInstance(twin, 4, s0, false)->id, 1);
    EXPECT_EQ(twinPort->color.size(), 7u);

    // Clearing "current" restarts the counters at the first id "cache" leaves free.
    current().clear(false);
    EXPECT_EQ(current().getDevice(identity(1), false)->id, 1);
    EXPECT_EQ(current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF))->id, 0);
    // The packet counter is reached without naming a dataset, yet clearing current sets it back to
    // 0 too.
    EXPECT_EQ(Packet::assignId(), 0u);
}

TEST_F(ModelTest, TwoCurrentInstancesNeverShareATwinsId)
{
    // Puts a twin into cache with an id of the test's choosing, so that it can clash with an id
    // already in use. The last part of the address is the clock's number, which shows later whose
    // customisation a port took.
    const auto cached = [this](std::uint8_t clock, std::int64_t id) {
        auto* twin = new Instance(&cache(), cache().getDevice(identity(clock), false), 3, nullptr);
        twin->id = id;
        twin->customAddress = "10.9.9." + std::to_string(clock);
        cache().instances.pushBack(twin);
        return twin;
    };
    const auto idsAreUnique = [this] {
        std::set<std::int64_t> ids;
        for (const Instance* i : current().instances.items())
            if (!ids.insert(i->id).second)
                return false;
        return true;
    };
    Scope* s0 = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Scope* s4 = current().getScope(Scope(&cache(), 2, 1, 4, 0xFFFF, 0, 0xFFFF));

    // Built from traffic: the same port in a second scope finds the same twin.
    cached(7, 40);
    Device* d7 = current().getDevice(identity(7), false);
    Instance* first = current().getInstance(d7, 3, s0, false);
    Instance* second = current().getInstance(d7, 3, s4, false);
    // The first port takes id 40 from the twin. The second finds the same twin but must have a
    // number of its own, with an href to match, and takes only the customised address.
    EXPECT_EQ(first->id, 40);
    EXPECT_NE(second->id, 40);
    EXPECT_EQ(second->href, "/api/current/instances/$" + std::to_string(second->id));
    EXPECT_EQ(second->customAddress, "10.9.9.7");
    EXPECT_TRUE(idsAreUnique());

    // Handed over by the store: a twin whose id another port already holds leaves its own
    // port's id alone; a free id is taken.
    Instance* holder = current().getInstance(current().getDevice(identity(1), false), 3, s0, false);
    Instance* clash = current().getInstance(current().getDevice(identity(2), false), 3, s0, false);
    Instance* free = current().getInstance(current().getDevice(identity(3), false), 3, s0, false);
    const std::int64_t clashId = clash->id;
    // The twin of clock 2 gets the id that the holder, clock 1, already has; the twin of clock 3
    // gets 90, which no port has. Both ports exist before loadStore runs, so it has to settle the
    // ids of live instances.
    cached(2, holder->id);
    cached(3, 90);
    service->loadStore(nullptr, "");
    EXPECT_EQ(clash->id, clashId);
    EXPECT_EQ(clash->customAddress, "10.9.9.2");
    EXPECT_EQ(free->id, 90);
    EXPECT_EQ(free->href, "/api/current/instances/$90");
    EXPECT_EQ(first->id, 40);
    EXPECT_TRUE(idsAreUnique());
}

// Every instance knows the parent and grandmaster links made to it, whichever way they are
// set or dropped, so its dependants and what refers to it when it goes need no walk: the
// index agrees with the links after each step, and a port that goes leaves no link behind.
TEST_F(ModelTest, LinksToAnInstanceAreKnownToIt)
{
    Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Scope* gmScope = current().getScope(Scope(&cache(), 2, 1, 1, 0xFFFF, 0, 0xFFFF));
    // The grandmaster gets a scope of its own, so that removing that scope later takes it away and
    // leaves the two other ports.
    Instance* gm = current().getInstance(current().getDevice(identity(1), false), 1, gmScope, false);
    Instance* slave = current().getInstance(current().getDevice(identity(2), false), 1, scope, false);
    Instance* other = current().getInstance(current().getDevice(identity(3), false), 1, scope, false);
    // Both sides of the comparison are sorted by pointer value, because the order in which the
    // index gives its owners is not part of what is tested.
    const auto dependants = [](Instance* i) {
        std::vector<Instance*> list = i->linksIn.owners(i);
        std::sort(list.begin(), list.end());
        return list;
    };
    const auto sorted = [](std::vector<Instance*> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    const std::int64_t now = realtimeNanoseconds();
    gm->grandmaster = gm;  // its own: no dependant of itself
    gm->setPortState(PortState::master, true, false, 0);
    slave->setPortState(PortState::slave, true, false, 0);
    other->setPortState(PortState::slave, true, false, 0);
    // The steps build on each other, so their order counts: each row lists the dependants of gm
    // after its own step and all those before it. A port linked both as child and through its
    // grandmaster is listed once, and leaving Slave drops both of its links together.
    const struct {
        const char* step;
        std::function<void()> apply;
        std::vector<Instance*> ofGm;
        bool active;
    } steps[] = {
        {"parent", [&] { slave->setParent(gm, true); }, {slave}, true},
        {"grandmaster too", [&] { slave->setGrandmaster(gm); }, {slave}, true},
        {"another port", [&] { other->grandmaster = gm; }, {slave, other}, true},
        {"the first leaves its state", [&] { slave->setPortState(PortState::listening, true, false, 0); }, {other},
         true},
        {"the other is reset", [&] { other->reset(false); }, {}, false},
        {"a designated parent", [&] { slave->parent = gm; }, {slave}, false},  // listening: not active
    };
    for (const auto& step : steps) {
        step.apply();
        EXPECT_EQ(dependants(gm), sorted(step.ofGm)) << step.step;
        EXPECT_EQ(gm->hasActiveDependant(now), step.active) << step.step;
        EXPECT_TRUE(dependants(slave).empty()) << step.step;
    }
    // The grandmaster goes with its scope: the port still linked to it forgets it, and its
    // device too.
    slave->parentDevice = gm->device;
    slave->grandmasterDevice = gm->device;
    ASSERT_TRUE(current().removeScope(static_cast<std::uint64_t>(gmScope->id)));
    service->settleInstances();
    EXPECT_EQ(current().instances.size(), 2u);
    EXPECT_EQ(slave->parent, nullptr);
    EXPECT_EQ(slave->parentDevice, nullptr);
    EXPECT_EQ(slave->grandmasterDevice, nullptr);
}

TEST_F(ModelTest, DependantsAndAddressLookUp)
{
    Scope* s0 = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Scope* s4 = current().getScope(Scope(&cache(), 2, 1, 4, 0xFFFF, 0, 0xFFFF));
    Instance* gm = current().getInstance(current().getDevice(identity(1), false), 1, s0, false);
    Instance* bc = current().getInstance(current().getDevice(identity(2), false), 1, s0, false);
    Instance* slave = current().getInstance(current().getDevice(identity(3), false), 1, s0, false);
    Instance* elsewhere = current().getInstance(current().getDevice(identity(4), false), 1, s4, false);
    // The instance bc names gm twice, as parent and as grandmaster, and must still be listed once.
    // The slave depends on gm only through its grandmaster link and on bc only through its parent
    // link.
    bc->parent = bc->grandmaster = gm;
    slave->parent = bc;
    slave->grandmaster = gm;
    EXPECT_EQ(current().dependentInstances(gm), (std::vector<Instance*>{bc, slave}));
    EXPECT_EQ(current().dependentInstances(bc), (std::vector<Instance*>{slave}));
    EXPECT_TRUE(current().dependentInstances(slave).empty());
    gm->grandmaster = gm;  // its own grandmaster is no dependant of itself
    EXPECT_EQ(current().dependentInstances(gm).size(), 2u);

    gm->address = "10.0.0.1";
    elsewhere->address = "10.0.0.1";
    // Two instances share this address. Without a scope the first match, gm, is given; with s4 the
    // search is limited to that scope.
    EXPECT_EQ(current().findInstanceByAddress("10.0.0.1", nullptr), gm);
    EXPECT_EQ(current().findInstanceByAddress("10.0.0.1", s4), elsewhere);
    EXPECT_EQ(current().findInstanceByAddress("10.0.0.9", nullptr), nullptr);
    EXPECT_EQ(current().findInstanceByAddress("", s0), bc);  // none learned yet
}

TEST_F(ModelTest, GetInstanceAndPlaceholders)
{
    Device* d = current().getDevice(identity(1, 5), false);
    Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    // A device knowing one port: the placeholder request finds that port's instance
    // while it may stand for the grandmaster.
    Instance* port5 = current().getInstance(d, 5, scope, false);
    // Number 0xFFFE asks for a port whose number is not known yet. While port 5 has no state that
    // rules it out as grandmaster, it answers for the device; once it is a slave, a separate
    // instance with that number is made, and the next request finds it again.
    EXPECT_EQ(current().getInstance(d, 0xFFFE, nullptr, false), port5);
    port5->portState = PortState::slave;
    Instance* placeholder = current().getInstance(d, 0xFFFE, nullptr, false);
    EXPECT_NE(placeholder, port5);
    EXPECT_EQ(placeholder->portNumber, 0xFFFE);
    EXPECT_EQ(current().getInstance(d, 0xFFFE, nullptr, false), placeholder);

    // A placeholder in state Slave is not adopted; one not yet evaluated is.
    placeholder->portState = PortState::slave;
    Instance* port6 = current().getInstance(d, 6, scope, true);
    EXPECT_NE(port6, placeholder);
    placeholder->portState = PortState::notEvaluated;
    Instance* port7 = current().getInstance(d, 7, scope, true);
    EXPECT_EQ(port7, placeholder);
    EXPECT_EQ(port7->portNumber, 7);
    // Adopting the placeholder for port 7 enters the number in the device's list and raises the
    // one portDetected event. Port 6 got an instance of its own and does not appear in the list.
    EXPECT_EQ(d->ports, (std::vector<std::uint16_t>{5, 7}));
    EXPECT_EQ(eventsOf(EventKind::portDetected).size(), 1u);

    Device* other = current().getDevice(identity(2), false);
    EXPECT_EQ(current().getInstance(other, 0xFFFF, scope, false)->portNumber, 0xFFFE);
    // The four are port 5, the placeholder, port 6 and the other device's placeholder; the
    // adoption as port 7 creates no instance and so adds no event.
    EXPECT_EQ(eventsOf(EventKind::instanceDetected).size(), 4u);
    // The siblings are port 6 and the former placeholder, now port 7; port 5 itself is not
    // counted.
    EXPECT_EQ(current().siblingInstances(port5).size(), 2u);
}

// Look-ups remember where a device was found; after devices before it or the device itself
// went, a look-up still gives the device that is there now, or none.
TEST_F(ModelTest, DeviceLookUpFollowsRemovals)
{
    Scope* a = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Scope* b = current().getScope(Scope(&cache(), 2, 1, 1, 0xFFFF, 0, 0xFFFF));
    Device* first = current().getDevice(identity(1), false);
    Device* last = current().getDevice(identity(2), false);
    current().getInstance(first, 1, a, false);
    current().getInstance(last, 1, b, false);
    ASSERT_EQ(current().findDevice(identity(2).clockIdentity), last);  // now at index 1

    ASSERT_TRUE(current().removeScope(static_cast<std::uint64_t>(a->id)));  // "first" goes
    EXPECT_EQ(current().findDevice(identity(1).clockIdentity), nullptr);
    EXPECT_EQ(current().findDevice(identity(2).clockIdentity), last);  // now at index 0

    ASSERT_TRUE(current().removeScope(static_cast<std::uint64_t>(b->id)));  // "last" goes
    EXPECT_EQ(current().findDevice(identity(2).clockIdentity), nullptr);
    // The clock returns as a new device, and the look-up must give this one rather than anything
    // remembered of the deleted one.
    Device* again = current().getDevice(identity(2), false);
    EXPECT_EQ(current().findDevice(identity(2).clockIdentity), again);
    EXPECT_EQ(current().devices.size(), 1u);
}

TEST_F(ModelTest, RemoveScopeLeavesNoDanglingLink)
{
    Scope* a = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Scope* b = current().getScope(Scope(&cache(), 2, 1, 1, 0xFFFF, 0, 0xFFFF));
    Device* both = current().getDevice(identity(1), true);
    Device* only = current().getDevice(identity(2), true);
    Device* twice = current().getDevice(identity(3), true);
    Instance* inA = current().getInstance(both, 1, a, false);
    Instance* inB = current().getInstance(both, 2, b, false);
    Instance* onlyA = current().getInstance(only, 1, a, false);
    Instance* twiceA1 = current().getInstance(twice, 1, a, false);
    current().getInstance(twice, 2, a, false);
    // These links lead from the surviving inB and its device into scope a, through parent,
    // grandmaster and chief, and one leads from a to its own instance. Each target goes away with
    // the scope.
    inB->parent = onlyA;
    inB->parentDevice = only;
    inB->grandmaster = inA;
    both->attachToChief(only);
    a->grandmasterInstance = twiceA1;
    // The id is copied out now, since the scope it would be read from is gone after the removal.
    const std::uint64_t scopeA = static_cast<std::uint64_t>(a->id);

    EXPECT_FALSE(current().removeScope(99));
    EXPECT_TRUE(current().removeScope(scopeA));
    EXPECT_EQ(current().scopes.size(), 1u);
    EXPECT_EQ(current().instances.size(), 1u);
    // The device with an instance elsewhere stays; the others go, also the one whose two
    // instances were both in the scope.
    ASSERT_EQ(current().devices.size(), 1u);
    EXPECT_EQ(current().devices[0], both);
    EXPECT_EQ(both->instances, std::vector<Instance*>{inB});
    EXPECT_EQ(both->chiefDevice, nullptr);
    EXPECT_EQ(inB->parent, nullptr);
    EXPECT_EQ(inB->parentDevice, nullptr);
    EXPECT_EQ(inB->grandmaster, nullptr);
    // Events keep their texts but name nothing that is gone.
    for (event::Event* e : service->events.items()) {
        EXPECT_TRUE(e->scope == nullptr || e->scope == b) << e->brief;
        EXPECT_TRUE(e->device == nullptr || e->device == both) << e->brief;
        EXPECT_TRUE(e->instance == nullptr || e->instance == inB) << e->brief;
        EXPECT_NO_THROW((void)e->toJson(0).dump());
    }
    EXPECT_NO_THROW((void)both->toJson(0).dump());
}

TEST_F(ModelTest, ReleaseChunkDropsEveryPacketOfTheChunk)
{
    MemoryStore& store = *service->memoryStore;
    // Two packets of one chunk with 31 (then 32) packets of a later chunk filed between
    // them, as a slow capture thread's packet arrives late: the walk that stops at 32
    // packets outside the chunk must still drop both.
    for (int gap : {31, 32}) {
        SCOPED_TRACE(gap);
        Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
        Device* d = current().getDevice(identity(1), false);
        Instance* instance = current().getInstance(d, 1, scope, false);
        // Files a packet in the lists of the dataset, the scope and the instance, which all have
        // to forget it when its chunk is released. The id is drawn here, so ids follow the order
        // of filing and not that of allocation.
        const auto add = [&](Packet* p) {
            p->id = static_cast<std::int64_t>(Packet::assignId());
            current().addPacket(p);
            scope->addPacket(p);
            instance->packets.pushBack(p);
            instance->packetsByKind[model::kindListIndex(p->messageKind)].pushBack(p);
        };
        Packet* first = packet({});
        Packet* last = packet({.sequenceId = 9});
        MemoryChunk* chunk = store.chunks.back();
        ASSERT_TRUE(chunk->contains(first->data()) && chunk->contains(last->data()));
        // A filler takes up the rest of the chunk so that the later packets must land in another
        // one. With a size of 65536 and a position of 1000, it would be 64536 bytes long.
        const std::uint64_t fill = chunk->size - chunk->position();
        std::uint8_t* filler = chunk->allocate(fill);
        std::vector<Packet*> later;
        for (int i = 0; i < gap; ++i)
            later.push_back(packet({}));
        ASSERT_FALSE(chunk->contains(later.front()->data()));
        // The filler is handed back so that it leaves no claim on the chunk; a claims() of 0 after
        // the release then shows that both packets have given up theirs.
        chunk->free(filler, fill);
        add(first);
        for (Packet* p : later)
            add(p);
        add(last);
        auto* e = new event::Event(EventKind::uncontinuousSequenceID, EventSeverity::warning, last, scope, d, 1,
                                   instance);
        service->addEvent(e, false);

        chunk->relocating_ = true; // as during MemoryChunk::relocate: the store keeps the chunk
        service->releaseChunk(chunk);
        chunk->relocating_ = false;
        EXPECT_EQ(chunk->claims(), 0u);
        EXPECT_EQ(current().packets.size(), static_cast<std::uint32_t>(gap));
        EXPECT_EQ(current().kindPackets[0].size(), static_cast<std::uint32_t>(gap));
        EXPECT_EQ(scope->packets.size(), static_cast<std::uint32_t>(gap));
        // For a gap of 31, 33 packets were filed; 31 are still in the store after the release,
        // while the total stays at 33.
        EXPECT_EQ(scope->field("packetCount/inStore"), gap);
        EXPECT_EQ(scope->field("packetCount/total"), gap + 2); // never decreased
        EXPECT_EQ(instance->packets.size(), static_cast<std::uint32_t>(gap));
        // The event outlives its packet: the link to the packet is cleared, the one to the scope
        // remains.
        EXPECT_EQ(e->packet, nullptr);
        EXPECT_EQ(e->scope, scope);
        current().clear(true);
        service->events.clear();
    }
}

TEST_F(ModelTest, MemoryAccountingReturnsToItsStart)
{
    delete packet({}); // the store's first chunk stays; it is not the model's
    const std::uint64_t before = service->memoryStore->externalBytes;
    {
        // The block charges the account from many sides: scopes, segments, vendors, devices
        // attached to each other, a port, a threshold, instances, packets and an event. A charge
        // given back unevenly by one of them shows as a difference at the end.
        Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
        current().getScope(Scope(&cache(), 1, std::string("_DFLT"), 0xFFFF, 0xFFFF));
        current().getSegment(3);
        cache().getSegment(4);
        cache().loadVendors(nlohmann::json::array());
        Device* d = current().getDevice(identity(1), true);
        Device* e = current().getDevice(identity(2), true);
        e->attachToChief(d);
        d->addPort(4, true);
        Instance* i = current().getInstance(d, 1, scope, false);
        i->activeThresholds.emplace_back(nlohmann::json{{"metric", "cto"}});
        current().getInstance(e, 0xFFFE, scope, false);
        for (int n = 0; n < 3; ++n) {
            Packet* p = packet({});
            current().addPacket(p);
            scope->addPacket(p);
            i->packets.pushBack(p);
        }
        service->configureStatistics({{"thresholds", {{{"metric", "cto"}, {"severity", "Info"}, {"threshold", 5}}}}});
        service->addEvent(new event::Event(EventKind::metricThresholdExceeded, i, *service->thresholds[0]), true);
        // If nothing had been charged, the comparison at the end would hold without proving
        // anything.
        ASSERT_GT(service->memoryStore->externalBytes, before);
        current().removeScope(static_cast<std::uint64_t>(scope->id));
    }
    // Thresholds, events and both datasets are held apart from each other, so each of them is
    // emptied before the account is compared.
    service->configureStatistics(nlohmann::json::object());
    service->events.clear();
    current().clear(false);
    cache().clear(true);
    EXPECT_EQ(service->memoryStore->externalBytes, before);
}

TEST_F(ModelTest, MemoryAccountingOfStoreEntriesWithAndWithoutAStore)
{
    // A store document with an entry of every kind, as "cache" writes it.
    Device* stored = cache().getDevice(identity(1), false);
    stored->applyCustom({{"alias", "rack"}, {"vendor", "Acme"}});
    cache().getSegment(7)->name = "Lab";
    cache().getScope(Scope(&cache(), 2, 1, 24, 100, 0, 7));
    cache().getScope(Scope(&cache(), 1, std::string("_ALT"), 0xFFFF, 0xFFFF));
    cache().getInstance(stored, 3, nullptr, false)->applyCustom({{"address", "10.0.0.3"}});
    cache().loadVendors(nlohmann::json::array({{{"name", "Acme"}, {"imagePath", "/img/a.png"}}}));
    cache().setCustom({{"note", "main clock"}});
    // The document is a JSON copy, so it outlives the clear below and both rounds can load it into
    // an empty cache.
    const nlohmann::json document = cache().toJson();
    cache().clear(true);

    for (const bool withStore : {true, false}) {
        SCOPED_TRACE(withStore ? "MemoryStore" : "fallback counter");
        if (!withStore) {
            delete service->memoryStore;
            service->memoryStore = nullptr;
            service->fallbackMemory = 1 << 20; // the floor at 0 must not hide a shortfall
        }
        // The counter is chosen at each call, because the second round has no store and the
        // charges then go to fallbackMemory.
        const auto account = [&] {
            return service->memoryStore ? service->memoryStore->externalBytes : service->fallbackMemory;
        };
        const std::uint64_t before = account();
        cache().loadStore(document);
        ASSERT_EQ(cache().devices.size(), 1u);
        ASSERT_EQ(cache().instances.size(), 1u);
        ASSERT_EQ(cache().scopes.size(), 2u);
        ASSERT_EQ(cache().segments.size(), 1u);
        ASSERT_EQ(cache().vendors.size(), 4u);
        // Twins in "current" take the stored ids and customisations.
        Device* twin = current().getDevice(identity(1, 3), true);
        Scope* scope = current().getScope(Scope(&cache(), 2, 1, 24, 100, 0, 7));
        current().getInstance(twin, 3, scope, false);
        EXPECT_EQ(twin->customAlias, "rack");
        // The second load replaces the entries of the first; if their charges were not given back,
        // the account would end above its start.
        cache().loadStore(document); // read again over the first
        EXPECT_GT(account(), before);
        service->events.clear();
        current().clear(false);
        cache().clear(true);
        service->settleInstances();
        EXPECT_EQ(account(), before);
    }
}

TEST_F(ModelTest, CacheObjectsRaiseNoEvents)
{
    // Takes the same steps in either dataset; cache goes first, while the event list is still
    // empty. Port state and grandmaster are each set twice, to different values, so that there is
    // a change to report.
    const auto build = [&](model::Dataset& dataset) {
        Packet* p = packet({});
        Scope* scope = dataset.getScopeForPacket(*p);
        dataset.getScope(Scope(&cache(), 2, 1, 9, 0xFFFF, 0, 0xFFFF));
        Device* device = dataset.getDevice(identity(1), true);
        device->addPort(5, true);
        Instance* instance = dataset.getInstance(device, 1, scope, true);
        instance->setPortState(PortState::master, false, false, 0);
        instance->setPortState(PortState::slave, false, false, 0);
        const ClockIdentity first = identity(1).clockIdentity, second = identity(2).clockIdentity;
        scope->setGrandmaster(&first, nullptr);
        scope->setGrandmaster(&second, nullptr);
        dataset.getSegment(3);
        dataset.getVendor("Acme");
        // The packet served only to find the scope and was filed in no list here, so the lambda
        // deletes it itself.
        delete p;
    };
    build(cache());
    EXPECT_EQ(service->events.size(), 0u);

    // The same steps in "current" report what they find.
    build(current());
    // Only the presence of a kind is tested, so one that is raised several times counts once.
    std::set<std::int32_t> kinds;
    for (const event::Event* e : service->events.items())
        kinds.insert(e->kind);
    for (const std::int32_t kind : {EventKind::scopeDetected, EventKind::deviceDetected, EventKind::portDetected,
                                    EventKind::portStateChanged, EventKind::grandmasterChangeover})
        EXPECT_TRUE(kinds.count(kind)) << kind;
}

} // namespace
} // namespace qv2::test

namespace qv2::test {
namespace {

// Packet records on the heap, and placed in the store with their frames (as captures build them).
class StoreRelocation : public ModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoreRelocation, DropsTheOldestPackets)
{
    placeInStore = GetParam();
    // The store is replaced before the first packet is built, since a packet's bytes lie in the
    // store they were allocated from.
    delete service->memoryStore;
    service->memoryStore = new MemoryStore(300000, MemoryStore::minChunkSize);
    Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Instance* instance = current().getInstance(current().getDevice(identity(1), false), 1, scope, false);
    // Under a ceiling of 300000 bytes, 5000 packets would fit only at 60 bytes each or less, so
    // larger ones force chunks to be dropped along the way. The sequence ids end at 4999 and do
    // not wrap in 16 bits, so the last one identifies the newest packet.
    constexpr int total = 5000;
    for (int n = 0; n < total; ++n) {
        Packet* p = packet({.sequenceId = static_cast<std::uint16_t>(n)});
        ASSERT_NE(p->data(), nullptr);
        current().addPacket(p);
        scope->addPacket(p);
        instance->packets.pushBack(p);
        instance->packetsByKind[0].pushBack(p);
    }
    const std::uint32_t kept = current().packets.size();
    EXPECT_LT(kept, static_cast<std::uint32_t>(total));
    // Releasing a chunk has to take its packets out of the scope's and the instance's lists as
    // well, so all three sizes agree, while the running total still counts the dropped ones.
    EXPECT_EQ(scope->packets.size(), kept);
    EXPECT_EQ(instance->packets.size(), kept);
    EXPECT_EQ(scope->field("packetCount/total"), total);
    // What is left is the newest traffic, and every packet's bytes are in a live chunk.
    EXPECT_EQ(current().packets.back()->sequenceId(), total - 1);
    for (const Packet* p : current().packets.items()) {
        bool inStore = false, recordInStore = false;
        for (const MemoryChunk* chunk : service->memoryStore->chunks.items()) {
            inStore = inStore || chunk->contains(p->data());
            // Looks for the address of the packet record itself, which must lie in a chunk exactly
            // when placeInStore is set; the frame's bytes must be in one in either case.
            recordInStore = recordInStore || chunk->contains(reinterpret_cast<const std::uint8_t*>(p));
        }
        ASSERT_TRUE(inStore) << p->id;
        ASSERT_EQ(recordInStore, placeInStore) << p->id;
    }
}

// Bool runs the test twice, with the records on the heap for false and in the store for true.
INSTANTIATE_TEST_SUITE_P(Records, StoreRelocation, ::testing::Bool());

} // namespace
} // namespace qv2::test
