// Path selectors and queries over a model filed from the ptp4l E2E recording: a
// grandmaster and a client, one scope, 200 frames (pmc's five requests from a third clock).
#include <pcap/pcap.h>

#include <algorithm>
#include <functional>

#include "ModelFixture.h"
#include "capture/PtpVocabulary.h"
#include "model/PathQuery.h"
#include "support/PacketFiles.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;

// The path starts at the source directory the build passes in, so the tests find the recording
// from whatever directory they run in.
const std::string fixture = std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap";

// SetUp refills the model from the recording for each test, so a test may add packets or change
// instances without disturbing the next. file() builds the model directly instead of going through
// message processing, which leaves port states and parents untouched by the recorded messages.
class PathQuery : public ModelTest {
protected:
    void SetUp() override
    {
        // The base class goes first because file() writes into the dataset that current() returns.
        // A failed ASSERT here is fatal to SetUp, and googletest then skips the test body, so no
        // test runs over a half-filled model.
        ModelTest::SetUp();
        ASSERT_TRUE(forEachPacket(fixture, "file", [this](Packet* p) { file(p); }));
    }

    // Files a packet as packet processing does: dataset, scope, and the sender's instance.
    void file(Packet* p)
    {
        // The id is set before the packet enters a list. The expectations below compare ids to
        // decide which packet is older, so packets have to be filed in the order they were
        // captured.
        p->id = static_cast<std::int64_t>(Packet::assignId());
        // lastPacket points at the packet only while it is being filed; the end of this method
        // sets it back to null.
        current().statistics.lastPacket = p;
        model::Scope* scope = current().getScopeForPacket(*p);
        current().addPacket(p);
        // A management request still enters the dataset and the scope but creates no device or
        // instance. That is why the recording gives 200 packets from three clocks, yet only two
        // devices and two instances.
        if (!p->isManagementRequest()) {
            const PortIdentity sender = p->sourcePortIdentity();
            model::Device* device = current().getDevice(sender, true);
            model::Instance* instance = current().getInstance(device, sender.portNumber, scope, false);
            // The same pointer goes into two lists of the instance, one for all its packets and
            // one for its message kind. Both are appended to, so they stay in filing order and
            // back() is the newest packet.
            instance->packets.pushBack(p);
            instance->packetsByKind[static_cast<std::size_t>(model::kindListIndex(p->messageKind))].pushBack(p);
        }
        scope->addPacket(p);
        current().statistics.lastPacket = nullptr;
    }

    // Takes a position in the dataset, not an id: 0 is the oldest packet and 199 the last one of
    // the recording.
    Packet* packetAt(std::size_t i) { return current().packets.at(static_cast<std::uint32_t>(i)); }

    // Summaries of the given packets in id order, "_index" counted from first.
    static json summaries(std::vector<Packet*> list, std::size_t from, std::size_t count, std::int64_t firstIndex)
    {
        // The list came in by value, so sorting leaves the caller's vector as it was. The sort
        // matters for lists joined from two instances, where the second instance's packets all
        // stand behind the first's.
        std::sort(list.begin(), list.end(), [](Packet* a, Packet* b) { return a->id < b->id; });
        json array = json::array();
        // The range is clipped at the end of the list, and a start beyond the end gives an empty
        // array. With from 3, count 4 and firstIndex 3, elements 3 to 6 are taken and numbered 3
        // to 6.
        for (std::size_t i = from; i < list.size() && i < from + count; ++i)
            array.push_back(list[i]->toSummaryJson(firstIndex + static_cast<std::int64_t>(i - from)));
        return array;
    }
};

TEST_F(PathQuery, SelectorsOverTheRecordedModel)
{
    // These counts are fatal checks because the code below takes elements 0 and 1 without looking,
    // and expected values such as packetAt(199) hold only for exactly 200 packets.
    ASSERT_EQ(current().packets.size(), 200u);
    ASSERT_EQ(current().scopes.size(), 1u);
    ASSERT_EQ(current().devices.size(), 2u);
    ASSERT_EQ(current().instances.size(), 2u);
    model::Scope* scope = current().scopes.at(0);
    model::Device* gm = current().devices.at(0);
    model::Device* client = current().devices.at(1);
    model::Instance* gmPort = current().instances.at(0);
    model::Instance* clientPort = current().instances.at(1);
    const std::string scopeId = std::to_string(scope->id);
    const std::string gmPortId = std::to_string(gmPort->id);
    const std::string clientPortId = std::to_string(clientPort->id);
    // An instance filter for several instances is the text of a JSON array of their ids.
    const std::string both = "[" + gmPortId + "," + clientPortId + "]";

    std::vector<Packet*> announces;
    std::vector<Packet*> announcesAndSyncs;
    // Walking the dataset keeps both lists in id order. An announce (11) goes into both lists, a
    // sync (0) only into the second.
    for (Packet* p : current().packets.items()) {
        if (p->messageKind == 11)
            announces.push_back(p);
        if (p->messageKind == 11 || p->messageKind == 0)
            announcesAndSyncs.push_back(p);
    }
    // The two lists are simply joined here, so ofBoth is not in id order; summaries() sorts its
    // own copy, and the count for sixthRank does not depend on order.
    std::vector<Packet*> ofBoth(gmPort->packets.begin(), gmPort->packets.end());
    ofBoth.insert(ofBoth.end(), clientPort->packets.begin(), clientPort->packets.end());
    Packet* firstSync = current().kindPackets[0].at(0);
    // This is the expected answer when "$id" names a packet that the message filter leaves out:
    // the selection moves on to the next later packet that passes. The result is dereferenced at
    // once, so the recording needs an announce after its first sync.
    Packet* announceAfterSync = *std::find_if(announces.begin(), announces.end(),
                                              [&](Packet* p) { return p->id > firstSync->id; });
    const std::string sixth = std::to_string(packetAt(5)->id);
    // Packets of both instances older than the sixth packet of the file: its merged position.
    const std::size_t sixthRank = static_cast<std::size_t>(
        std::count_if(ofBoth.begin(), ofBoth.end(), [&](Packet* p) { return p->id < packetAt(5)->id; }));
    // Too many digits for a 64-bit integer. As an id or index it has to select nothing, and as a
    // count it has to be treated as too large, not wrap round to a small number.
    const std::string huge = "99999999999999999999999999";

    struct Case {
        std::string path;
        // Passed to get() in this order. The message filter takes a bare kind name or a JSON array
        // of names, the instance filter a bare id or a JSON array of ids.
        std::string scopeFilter, messageFilter, instanceFilter;
        // The kind of empty answer matters: null mostly means an unreadable selector or a missing
        // element or key, an empty array a selection without members, and an empty object a
        // selection above the limit.
        json expected;
    };
    // A range is [first,count], and first may be -1 for the last count elements, still answered
    // oldest first: over two devices, [-1,3] gives both and [-1,1] only the client. The limit
    // applies to the count asked for, so [1,10001] is too large even here, while [1,10000] gives
    // one device. A start past the end gives null for one list ([5,2]) but an empty array for
    // merged lists ([999,2]). A kind named twice in a filter does not repeat its packets. A quoted
    // "announce" is no readable filter, so index 199 still counts every packet.
    const Case cases[] = {
        // Model collections: $<id>, index, -1, *, ranges, keys.
        {"scopes/$" + scopeId + "/id", "", "", "", scope->id},
        {"scopes/$" + scopeId + "/", "", "", "", scope->toJson(0, true)},
        {"scopes/$" + scopeId, "", "", "", scope->toJson(0, true)},
        {"scopes", "", "", "", json::array({scope->toJson(0, true)})},
        {"scopes/", "", "", "", json::array({scope->toJson(0, true)})},
        {"scopes/$x", "", "", "", nullptr},
        {"scopes/$", "", "", "", nullptr},
        {"scopes/$" + huge, "", "", "", nullptr},
        {"scopes/" + huge, "", "", "", nullptr},
        {"scopes/1", "", "", "", nullptr},
        {"scopes$0", "", "", "", nullptr},
        {"segments/$5/name", "", "", "", json::array()},
        {"devices/-1", "", "", "", client->toJson(1, true)},
        {"devices/0/id", "", "", "", gm->id},
        {"devices/[-1,3]", "", "", "", json::array({gm->toJson(0, true), client->toJson(1, true)})},
        {"devices/[-1,1]/id", "", "", "", json::array({client->id})},
        {"devices/[0,5]/id", "", "", "", json::array({gm->id, client->id})},
        {"devices/[$" + std::to_string(client->id) + ",5]/id", "", "", "", json::array({client->id})},
        {"devices/[1,0]", "", "", "", json::array()},
        {"devices/[1,10001]", "", "", "", json::object()},
        {"devices/[1," + huge + "]", "", "", "", json::object()},
        {"devices/[1,10000]/id", "", "", "", json::array({client->id})},
        {"devices/[1,]", "", "", "", nullptr},
        {"devices/[1,-2]", "", "", "", nullptr},
        {"devices/[1,2", "", "", "", nullptr},
        {"devices/[5,2]", "", "", "", nullptr},
        {"instances/*/id", "", "", "", json::array({gmPort->id, clientPort->id})},
        {"instances/*/state", "", "", "", json::array({gmPort->field("state"), clientPort->field("state")})},
        {"instances/*/nosuchkey", "", "", "", nullptr},
        {"instances/*x", "", "", "", nullptr},
        {"instances/$" + clientPortId + "/portIdentity", "", "", "", clientPort->field("portIdentity")},
        {"nothing", "", "", "", nullptr},
        {"devices/0/\xff\xfe", "", "", "", nullptr},
        {"packets/[0,2]", "", "\xff", "\xc3", json::array()},
        // Packet information views.
        {"packets/count/announce", "", "", "", 22},
        {"packets/count/inStore", "", "", "", 200},
        {"packets/count/syncReq", "", "", "", nullptr},
        {"packets/countX", "", "", "", nullptr},
        {"packets/oldest", "", "", "", packetAt(0)->id},
        {"packets/latest", "", "", "", packetAt(199)->id},
        {"packets/latestTimestamp", "", "", "", std::int64_t{packetAt(199)->processingTimestamp().seconds}},
        {"packets/oldestX", "", "", "", nullptr},
        {"packets/statistics/anything", "", "", "", current().get("packets/statistics")},
        // One packet list: the dataset's, a kind's, an instance's.
        {"packets/$" + sixth, "", "", "", packetAt(5)->toSummaryJson(5)},
        {"packets/5/details", "", "", "", packetAt(5)->toJson("details")},
        {"packets/-1", "", "", "", packetAt(199)->toSummaryJson(199)},
        {"packets/[-1,2]", "", "", "", json::array({packetAt(198)->toSummaryJson(198), packetAt(199)->toSummaryJson(199)})},
        {"packets/$" + huge, "", "", "", nullptr},
        {"packets/$" + std::to_string(firstSync->id), "", "announce", "",
         announceAfterSync->toSummaryJson(std::find(announces.begin(), announces.end(), announceAfterSync) - announces.begin())},
        {"packets/[0,100]", "", "announce", "", summaries(announces, 0, 100, 0)},
        {"packets/[0,100]", "", R"(["announce","sync","announce"])", "", summaries(announcesAndSyncs, 0, 100, 0)},
        {"packets/[-1,5]", "", R"(["announce","sync"])", "", summaries(announcesAndSyncs, 59, 5, 59)},
        {"packets/-1", "", R"("announce")", "", packetAt(199)->toSummaryJson(199)},
        {"packets/-1", "", "", "[" + gmPortId + "]", gmPort->packets.back()->toSummaryJson(gmPort->packets.size() - 1)},
        {"packets/-1", scopeId, "", "", packetAt(199)->toSummaryJson(199)},
        // Several lists: only ranges, merged in id order.
        {"packets/[0,10]", "", "", both, summaries(ofBoth, 0, 10, 0)},
        {"packets/[3,4]", "", "", both, summaries(ofBoth, 3, 4, 3)},
        {"packets/[-1,3]", "", "", both, summaries(ofBoth, ofBoth.size() - 3, 3, ofBoth.size() - 3)},
        {"packets/[$" + sixth + ",2]", "", "", both, summaries(ofBoth, sixthRank, 2, sixthRank)},
        {"packets/[999,2]", "", "", both, json::array()},
        {"packets/[0,10001]", "", "", both, json::object()},
        {"packets/", "", "", both, current().get("packets")},
        {"packets/*", "", "", both, nullptr},
        {"packets/[0,2]x", "", "", both, nullptr},
        // Filters that name only what does not exist select nothing; unreadable ones nothing.
        {"packets/[0,5]", "", "", "99", json::array()},
        {"packets/[0,5]", "", "", "[99,-1]", json::array()},
        {"packets/-1", "", "", "{", packetAt(199)->toSummaryJson(199)},
        {"packets/[0,5]", "99", "", "", json::array()},
        {"packets/[0,5]", "", "bogus", "", json::array()},
        {"packets/[0,5]", "", "syncReq", "", json::array()},
    };
    for (const Case& c : cases) {
        // All cases share the same two checks, so the trace is what tells which path and filters
        // failed.
        SCOPED_TRACE(c.path + " scope=" + c.scopeFilter + " message=" + c.messageFilter + " instance=" + c.instanceFilter);
        const json got = current().get(c.path, c.scopeFilter, c.messageFilter, c.instanceFilter);
        EXPECT_EQ(got, c.expected);
        // By default nlohmann's dump() throws on a string that is not valid UTF-8. The cases with
        // stray bytes in the path or the filters would show here if those bytes were echoed.
        EXPECT_NO_THROW((void)got.dump());  // only valid UTF-8 reaches the answer
    }

    // The whole view and the answers to single paths have to agree, since both describe the same
    // model.
    const json view = current().viewJson();
    EXPECT_EQ(view["instances"], current().get("instances"));
    EXPECT_EQ(view["packets"]["count"]["total"], current().statistics.packetCount);
    EXPECT_FALSE(view.contains("vendors"));
    EXPECT_EQ(current().get("packets/statistics")["maxInterval"], 16);
}

// tshark decodes the recording independently, so a kind misread by the packet parser shows up as a
// difference in counts.
TEST_F(PathQuery, PerKindCountsMatchTshark)
{
    // One tshark pass: the message type of every frame, one a line.
    const std::string types = run("tshark -r " + fixture + " -T fields -e ptp.v2.messagetype 2>/dev/null");
    // The right-hand side is the message type as tshark prints it, with two hex digits. Since "0x"
    // occurs only at the start of a value, a plain text search cannot match across two values.
    const std::pair<const char*, const char*> kinds[] = {{"sync", "0x00"},     {"delayReq", "0x01"},
                                                         {"followUp", "0x08"}, {"delayResp", "0x09"},
                                                         {"announce", "0x0b"}, {"management", "0x0d"}};
    for (const auto& [name, type] : kinds) {
        SCOPED_TRACE(name);
        std::uint64_t frames = 0;
        for (std::size_t at = types.find(type); at != std::string::npos; at = types.find(type, at + 1))
            ++frames;
        const json count = current().get(std::string("packets/count/") + name);
        // Fatal, because an unknown count name answers null and reading that as a number would
        // throw.
        ASSERT_TRUE(count.is_number_unsigned());
        // Guards against a check that passes with nothing to compare: without tshark's output the
        // number of frames is 0.
        EXPECT_GT(frames, 0u);
        EXPECT_EQ(count.get<std::uint64_t>(), frames);
        // The kind goes in as the message filter this time, so the filtered list is checked
        // against the same number as the counter.
        EXPECT_EQ(current().get("packets/*", "", name).size(), frames);
    }
}

TEST_F(PathQuery, EventsAreFoundByExactId)
{
    // Leaves only the three events made below, so that their indexes are known.
    service->events.clear();
    std::vector<event::Event*> made;
    // Each new event goes to the front, so the deque ends as made[2], made[1], made[0] at indexes
    // 0, 1 and 2. The toJson arguments below are these positions.
    for (int i = 0; i < 3; ++i) {
        made.push_back(new event::Event(0));
        service->events.pushFront(made.back());  // newest first
    }
    const PointerDeque<event::Event>& events = service->events;
    EXPECT_EQ(model::selectEvents(events, "/$" + std::to_string(made[1]->id)), made[1]->toJson(1));
    // An id one above the newest matches no event, and the answer is null. Events need an exact
    // match, unlike a filtered packet list, where a missing id leads to the next later packet.
    EXPECT_EQ(model::selectEvents(events, "/$" + std::to_string(made[2]->id + 1)), nullptr);
    EXPECT_EQ(model::selectEvents(events, "/-1"), made[0]->toJson(2));
    // A range over events follows the deque, so its first element is the newest event, not the
    // oldest.
    EXPECT_EQ(model::selectEvents(events, "/[0,2]/id"), json::array({made[2]->id, made[1]->id}));
}

// The instance list's text keeps each instance's text between replies: whatever changes
// in an instance shows in the next reply as the instance's JSON shows it.
TEST_F(PathQuery, InstanceListTextFollowsEveryChange)
{
    // Held until the test ends, covering the direct changes to the instances as well as the
    // replies read between them.
    auto lock = lockData();
    model::Instance* gmPort = current().instances.at(0);
    model::Instance* clientPort = current().instances.at(1);
    // The changes add up and their order counts. The empty first one gets the texts made and kept
    // before anything changes, so each later step meets a kept text that it must replace. The
    // parent is set before it is cleared, so both directions are seen.
    const std::function<void()> changes[] = {
        [] {},
        [&] { clientPort->customAddress = "studio \xff"; },  // not UTF-8: replaced in the text
        [&] { gmPort->stepsRemoved = 3; },
        [&] { clientPort->setParent(gmPort, true); },
        [&] { clientPort->setParent(nullptr, true); },
        [&] { ++gmPort->packetCount; },
        [&] { gmPort->addSample(0, 0, 250, 1700000000); },
        [&] { clientPort->setPortState(PortState::master, true, true, 0); },
    };
    for (const auto& change : changes) {
        change();
        // The whole list, a range holding only the last instance, and the star must each notice
        // the change.
        for (const char* path : {"instances", "instances/[-1,1]", "instances/*"}) {
            // getCopy() gives a copy of the selection whose text is made by text(); get() gives
            // the JSON it is compared with.
            const std::string text = current().getCopy(path).text();
            EXPECT_EQ(text, model::jsonText(current().get(path))) << path;
            EXPECT_EQ(text, current().getCopy(path).text()) << path;  // from the kept texts
        }
        // Against views made afresh, in both orders: the copies of one thread go from one
        // instance to the other.
        json fresh = json::array();
        // The position is passed on because it is part of each instance's JSON; fresh[i] must
        // therefore be made with the same i that the path names.
        for (std::uint32_t i = 0; i < current().instances.size(); ++i)
            fresh.push_back(current().instances.at(i)->toJson(i, true));
        for (const std::uint32_t i : {1u, 0u, 1u})
            EXPECT_EQ(current().getCopy("instances/" + std::to_string(i)).text(), model::jsonText(fresh[i]));
        EXPECT_EQ(current().getCopy("instances").text(), model::jsonText(fresh));
    }
}

// Selections above 10,000 elements answer the empty object; whole lists stay unbounded.
TEST_F(PathQuery, LargeSelectionsGiveTheEmptyObject)
{
    // This variable hides the namespace of the same name, but model::getCollection further down
    // still works: a name in front of "::" is looked up among namespaces and types only.
    Packet* model = packetAt(0);
    // One copy of the frame's bytes, alive for the whole test, serves as the source of every
    // packet added below.
    const std::vector<std::uint8_t> frame(model->data(), model->data() + model->capLen());
    pcap_pkthdr header{};
    // Equal lengths describe a frame that was captured whole.
    header.caplen = header.len = model->capLen();
    // Adds 9,800 copies to the 200 recorded packets, which lands exactly on the limit: 10,000
    // elements are still answered, and the one packet filed after that tips the selection over.
    while (current().packets.size() < 10000) {
        auto* p = new Packet("file", 0xFFFF, header, frame.data(), 0);
        file(p);
    }
    EXPECT_EQ(current().get("packets/*").size(), 10000u);
    file(new Packet("file", 0xFFFF, header, frame.data(), 0));
    const auto& all = current().packets;
    EXPECT_EQ(current().get("packets/*"), json::object());
    // Asking for one key of each element does not get round the limit; the number of elements
    // decides, not the size of the answer.
    EXPECT_EQ(current().get("packets/*/details"), json::object());
    // Only the selector's copy says "too large": an empty object it selects is a value.
    struct Case {
        std::string path;
        std::string instanceFilter;
        // What isTooLarge() must report. It tells a refused selection from an answer that is
        // itself an empty object, which the JSON alone cannot do.
        bool tooLarge;
    };
    // One id selects from a single list and two ids from a merged one, and the limit has to hold
    // for both.
    const std::string one = "[" + std::to_string(current().instances.at(0)->id) + "]";
    const std::string two = "[" + std::to_string(current().instances.at(0)->id) + "," +
                            std::to_string(current().instances.at(1)->id) + "]";
    // The two instances show that the requested count decides: [0,10001] is refused although only
    // two exist, and [0,10000] is accepted. "packets" has no selector, so it is not refused
    // however many packets are stored.
    const Case cases[] = {
        {"packets/*", "", true},
        {"packets/[0,10001]", two, true},
        {"packets", two, false},
        {"instances/[0,10001]/statistics", "", true},
        {"instances/[0,10000]", "", false},
        {"packets/[0,10000]", one, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(current().getCopy(c.path, "", "", c.instanceFilter).isTooLarge(), c.tooLarge) << c.path;
    // The store now holds 10,001 packets, but a range asking for 10,000 of them is within the
    // limit. The last packet has index 10000, as the next check expects.
    EXPECT_EQ(current().get("packets/[0,10000]").size(), 10000u);
    EXPECT_EQ(current().get("packets/[-1,1]"), json::array({all.items().back()->toSummaryJson(10000)}));
    // The collection itself, read without a selector, has no limit and returns all 10,001
    // elements.
    EXPECT_EQ(model::getCollection(all, "", false).size(), 10001u);
    EXPECT_EQ(current().get("packets/count/inStore"), 10001);
    // A merged range walks only the packets it answers, even from the end.
    const std::string both = "[" + std::to_string(current().instances.at(0)->id) + "," +
                             std::to_string(current().instances.at(1)->id) + "]";
    const json tail = current().get("packets/[-1,2]", "", "", both);
    // Fatal, because the next check reads the second element.
    ASSERT_EQ(tail.size(), 2u);
    // Indexes in a merged range count over both lists together, so the index of the last packet
    // plus one is the sum of the two list sizes. An index counted from the start of the range
    // would give 2 here.
    EXPECT_EQ(tail[1]["_index"].get<std::uint64_t>() + 1,
              current().instances.at(0)->packets.size() + current().instances.at(1)->packets.size());
}

} // namespace
} // namespace qv2::test
