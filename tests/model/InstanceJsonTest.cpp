// The instance's JSON: single keys with sub-paths, the full and compact views, the store
// entry read back, and the customisation with keys of the wrong type.
#include "ModelFixture.h"
#include "capture/PacketJson.h"
#include "model/Device.h"
#include "model/Scope.h"

namespace qv2::test {
namespace {

using model::Instance;

// The helper goes through the dataset's own lookups, so the scope, device and instance under test
// are filed in "current" just as for received traffic.
class InstanceJson : public ModelTest {
protected:
    // The Scope passed to getScope only describes what to look for; the instance hangs on the
    // pointer that comes back. The view test below reads these numbers back as PTPv2, IEEE 802.3,
    // domain 0 and VLAN "none".
    Instance* make(std::uint8_t last, std::uint16_t port)
    {
        model::Scope* scope = current().getScope(model::Scope(&current(), 2, 3, 0, 0xFFFF, 0, 0xFFFF));
        return current().getInstance(current().getDevice(identity(last), false), port, scope, false);
    }
};

TEST_F(InstanceJson, FieldsAndSubPaths)
{
    Instance* i = make(1, 4);
    i->packetCount = 12;
    i->grandmasterQuality = {1, 100, 6, 0x21, 20061, 128, {}};
    // The same point is read in three ways below: as the statistics entry "cto", signed as ctoReal
    // (-250) and without its sign as ctoAbs (250).
    i->series[8].push_back({1700000000, -250});
    struct Case {
        const char* key;
        nlohmann::json expected;
    };
    // An unknown key gives null instead of an error. A known name with a letter added, or with a
    // slash and nothing after it, must give null too, so matching by prefix alone would fail here.
    // An empty series asked for by name is an empty array, while the whole "statistics" object
    // leaves it out and holds just "cto".
    const Case cases[] = {
        {"packetCount/total", 12},
        {"packetCount/sync", 0},
        {"packetCount/x", nullptr},
        {"packetCount/", nullptr},
        {"packetCountX", nullptr},
        {"lastHeard", nullptr},  // no packet of it in memory
        {"intervals/announce", "n/a"},
        {"grandmasterQuality/clockClass", 6},
        {"grandmasterQuality/clockAccuracy", "within 100 ns (0x21)"},
        {"grandmasterQuality/nothing", nullptr},
        {"localQuality/valid", false},
        {"localQualityX", nullptr},
        {"statistics/cto", nlohmann::json::array({{{"time", 1700000000}, {"value", -250}}})},
        {"statistics/reportedOffset", nlohmann::json::array()},
        {"statistics/foo", nullptr},
        {"statisticsX", nullptr},
        {"statistics", {{"cto", nlohmann::json::array({{{"time", 1700000000}, {"value", -250}}})}}},
        {"ctoReal", -250},
        {"ctoAbs", 250},
        {"reportedOffsetReal", nullptr},
        {"port", 4},
        {"nothing", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(i->field(c.key), c.expected) << c.key;
    // Not raw: the texts for people as well.
    const nlohmann::json sample = i->field("statistics/cto", false).at(0);
    // The default form checked above has only time and value, so these two texts must appear only
    // when the second argument is false. 1700000000 s is 22:13:20 UTC on 14 November 2023.
    EXPECT_EQ(sample["display"], "-250 ns");
    EXPECT_EQ(sample["timestamp"], "2023-11-14T22:13:20");
}

TEST_F(InstanceJson, ViewsShowWhatIsKnown)
{
    Instance* i = make(1, 4);
    nlohmann::json full = i->toJson(3, true);
    EXPECT_EQ(full["_index"], 3);
    // Values not yet learned are left out rather than shown as null or as their internal marker,
    // so a reader can take the presence of a key as "known". Counters such as ctoCount are known
    // from the start and stay in the view at zero.
    for (const char* key : {"utcOffset", "stepsRemoved", "timeSource", "latestTimestamp", "grandmasterQuality",
                            "localQuality", "leap61", "announceReceiptTimeout", "ctoReal", "sequenceIDSync"})
        EXPECT_FALSE(full.contains(key)) << key;
    for (const char* key : {"device", "port", "scope", "packetCount", "intervals", "_links", "custom", "ctoCount"})
        EXPECT_TRUE(full.contains(key)) << key;
    EXPECT_EQ(full["state"], "Not Evaluated");

    i->utcOffset = 37;
    // Zero is a learned value here and differs from unset: the key must appear, turned from a
    // number into false.
    i->leap59 = 0;
    i->announceReceiptTimeout = 3;
    i->sequenceIdSync = 5;
    i->latestTimestamp = {1, 0};
    // The length is given by hand: six bytes, of which \xC3 opens a two-byte UTF-8 sequence that
    // "(" cannot complete.
    i->address = std::string("bad \xC3(", 6);  // from the wire: not UTF-8
    full = i->toJson(-1, true);
    EXPECT_FALSE(full.contains("_index"));
    EXPECT_EQ(full["utcOffset"], 37);
    EXPECT_EQ(full["leap59"], false);
    EXPECT_EQ(full["announceReceiptTimeout"], 3);
    EXPECT_EQ(full["sequenceIDSync"], 5);
    EXPECT_EQ(full["latestTimestamp"]["seconds"], 1);
    // dump() throws on invalid UTF-8 by default, so toJson must already have made the address
    // above valid text.
    EXPECT_NO_THROW((void)full.dump());

    // The compact view has key names of its own, such as portID where the full view says port, and
    // gives the scope as flat texts instead of an object.
    const nlohmann::json brief = i->toJson(-1, false);
    EXPECT_EQ(brief["portID"], 4);
    EXPECT_EQ(brief["version"], "PTPv2");
    EXPECT_EQ(brief["protocol"], "IEEE 802.3");
    EXPECT_EQ(brief["domain"], 0);
    EXPECT_EQ(brief["vlanID"], "none");
    EXPECT_FALSE(brief.contains("packetCount"));
    EXPECT_FALSE(brief.contains("parent"));
}

TEST_F(InstanceJson, CurrentRunHoldsNoSilence)
{
    // Syncs of one port at 2 a second (time-out 5 s) in runs apart by a silence, as the
    // dataset processes them: the key gives the newest of the last run, never the gap.
    service->fileImport = true;  // no watchdog thread of its own
    constexpr std::int64_t second = 1000000000;
    constexpr std::int64_t step = second / 2;
    struct Case {
        const char* what;
        std::vector<int> runs;
        // Unused for a single run, hence 0 in those cases.
        std::int64_t silence;  // seconds from one run's last sync to the next run's first
        nlohmann::json expected;
    };
    // The span runs from the first to the last message counted, so n syncs span (n - 1) * 0.5 s:
    // 16 give 7.5 and 5 give 2.0. In the last case the newest 16 are all 10 of the second run and
    // 6 of the first: 4.5 s + 3 s of silence + 2.5 s = 10.0.
    const Case cases[] = {
        {"one sync measures nothing", {1}, 0, nullptr},
        {"two syncs", {2}, 0, {{"messages", 2}, {"span", 0.5}}},
        {"a long run: its newest 16", {40}, 0, {{"messages", 16}, {"span", 7.5}}},
        {"back after 3 minutes", {40, 5}, 180, {{"messages", 5}, {"span", 2.0}}},
        {"back after 3 minutes, longer", {40, 30}, 180, {{"messages", 16}, {"span", 7.5}}},
        {"a silence under the time-out is no new run", {10, 10}, 3, {{"messages", 16}, {"span", 10.0}}},
    };
    std::uint8_t clock = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameSpec spec;
        spec.wire = Wire::l2;
        spec.messageType = 0;
        // Each case sends from a clock of its own, because the dataset lives on through the loop
        // and all cases start at the same time; a shared clock would mix their records.
        spec.clockIdentity[7] = ++clock;
        std::int64_t at = 1800000000 * second;
        Instance* i = nullptr;
        const Packet* newest = nullptr;
        for (std::size_t run = 0; run < c.runs.size(); ++run) {
            // The inner loop has already moved the time one step past the last sync, so that step
            // is taken off again. With a silence of 3 s and the last sync at T, the time goes from
            // T + 0.5 to T + 3.
            if (run > 0)
                at += c.silence * second - step;
            for (int k = 0; k < c.runs[run]; ++k, at += step) {
                ++spec.sequenceId;
                Packet* p = packet(spec);
                // Byte 33 of the PTP header, after 14 bytes of Ethernet header, is
                // logMessageInterval: -1 means 2^-1 s, which agrees with the step of half a
                // second.
                p->data()[14 + 33] = static_cast<std::uint8_t>(-1);
                p->setProcessingTimestamp({at / second, static_cast<std::int32_t>(at % second)});
                // The packet is filed in the dataset and in its scope before the instance
                // processes it, and lastPacket points to it only during that call.
                model::Scope* scope = current().getScopeForPacket(*p);
                i = current().getInstance(current().getDevice(p->sourcePortIdentity(), false), 1, scope, false);
                current().addPacket(p);
                scope->addPacket(p);
                current().statistics.lastPacket = p;
                i->processPacket(p);
                current().statistics.lastPacket = nullptr;
                newest = p;
            }
        }
        // When it was last heard: its newest packet's capture time, as a packet shows it.
        const PacketTime heard = newest->captureTimestamp();
        // This is the capture time, not the processing time set by hand above. It must match both
        // the packet's own text and the formatter's.
        EXPECT_EQ(i->field("lastHeard"), newest->toJson("captureTimestamp"));
        EXPECT_EQ(i->field("lastHeard"), qv2::timeOfDayText(heard.seconds, heard.nanoseconds));
        EXPECT_FALSE(i->toJson(-1, true).contains("lastHeard"));
        const nlohmann::json runs = i->field("currentRun");
        EXPECT_EQ(runs["sync"], c.expected);
        // The object is const, where reading a missing key is not allowed, so "announce" has to be
        // present with null: a kind that is reported but was not heard. "syncReq" must not be
        // there at all.
        EXPECT_EQ(runs["announce"], nullptr);
        EXPECT_FALSE(runs.contains("syncReq"));
        EXPECT_FALSE(i->toJson(-1, true).contains("currentRun")) << "a key of its own, not in the view of every instance";
    }
}

TEST_F(InstanceJson, StoreEntryReadsBack)
{
    Instance* i = make(7, 12);
    i->applyCustom({{"parentPortIdentity", {{"value", "001b21fffe000009:00003"}}},
                    {"enforceParent", true},
                    {"address", "10.1.1.1"},
                    {"connectionColor", "#112233"},
                    {"color", "#abcdef"}});
    const nlohmann::json entry = i->toStoreJson();
    // A blank to read into: placeholder port, no device and no scope. Whatever matches below can
    // only have come from the entry.
    auto* back = new Instance(&cache(), nullptr, PortIdentity::placeholderPort, nullptr);
    cache().instances.pushBack(back);
    back->fromStoreJson(entry);
    // The original lives in "current" and the copy in "cache", so both may carry the same id; the
    // id has to be free only within the dataset that reads the entry.
    EXPECT_EQ(back->id, i->id);
    EXPECT_EQ(back->portNumber, 12);
    ASSERT_NE(back->device, nullptr);
    EXPECT_EQ(back->device->clockIdentity, i->device->clockIdentity);
    EXPECT_EQ(back->field("custom"), i->field("custom"));
    EXPECT_EQ(back->enforcedParent, (PortIdentity{identity(9).clockIdentity, 3}));

    // An id "cache" already uses is not taken twice; broken parts keep the defaults.
    auto* other = new Instance(&cache(), nullptr, PortIdentity::placeholderPort, nullptr);
    cache().instances.pushBack(other);
    const std::int64_t own = other->id;
    // Each part fails by itself: the id belongs to the entry read before, the port identity is a
    // string instead of an object, and the customisation is a number. None of them may throw or
    // change a default.
    other->fromStoreJson({{"id", back->id}, {"portIdentity", "not an object"}, {"custom", 5}});
    EXPECT_EQ(other->id, own);
    EXPECT_EQ(other->device, nullptr);
    EXPECT_EQ(other->portNumber, PortIdentity::placeholderPort);
}

TEST_F(InstanceJson, CustomWithWrongTypesResets)
{
    Instance* i = make(1, 1);
    Instance* twin = make(2, 1);
    // Every field is set first, so that the defaults expected further down prove a reset and not a
    // value that was never there.
    i->applyCustom({{"parentPortIdentity", {{"value", "001b21fffe000009:00003"}}},
                    {"enforceParent", true},
                    {"address", "a"},
                    {"connectionColor", "b"},
                    {"color", "c"}});
    twin->copyCustom(*i);
    EXPECT_EQ(twin->field("custom"), i->field("custom"));
    // applyCustom replaces the whole customisation instead of merging into it. A wrong type counts
    // like a missing key: the parent without its "value" object, 1 instead of true, a number or
    // null instead of text, and connectionColor not given at all.
    i->applyCustom({{"parentPortIdentity", "001b21fffe000009:00003"},
                    {"enforceParent", 1},
                    {"address", 7},
                    {"color", nullptr}});
    EXPECT_EQ(i->enforcedParent, (PortIdentity{{}, PortIdentity::placeholderPort}));
    EXPECT_FALSE(i->enforceParent);
    EXPECT_EQ(i->customAddress, "");
    EXPECT_EQ(i->connectionColor, "");  // missing
    EXPECT_EQ(i->customColor, "");
}

TEST_F(InstanceJson, ParsePortIdentity)
{
    const ClockIdentity id = identity(9).clockIdentity;
    const PortIdentity none{{}, PortIdentity::placeholderPort};
    struct Case {
        const char* text;
        PortIdentity expected;
    };
    // The port must be decimal digits to the end, otherwise the whole result is the placeholder,
    // even if the clock part was good. It is then cut to 16 bits: 65537 - 65536 = 1. The clock
    // part is less strict: "xyz" becomes the all-zero identity and the port 5 is kept.
    const Case cases[] = {
        {"001b21fffe000009:00003", {id, 3}},
        {"001b21fffe000009:65535", {id, 0xFFFF}},
        {"001b21fffe000009:65537", {id, 1}},  // kept in 16 bits
        {"001b21fffe000009:?", none},          // a placeholder's text
        {"001b21fffe000009:", none},
        {"001b21fffe000009", none},
        {"001b21fffe000009:1x", none},
        {"xyz:5", {{}, 5}},
        {"", none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(model::parsePortIdentity(c.text), c.expected) << c.text;
}

} // namespace
} // namespace qv2::test
