// The store document of "cache": written, read back, and tolerant of broken input.
#include "ModelFixture.h"
#include "capture/PtpVocabulary.h"

namespace qv2::test {
namespace {

// Fixture for the store tests. They compare whole JSON documents rather than single model fields,
// so a field that toJson() writes but loadStore() fails to restore shows up as a difference.
class Store : public ModelTest {
protected:
    // The document with vendor ids left out: vendors take a fresh id on every load.
    nlohmann::json stable()
    {
        // This is a copy, so dropping the ids below leaves the cache's own vendor records as they
        // were.
        nlohmann::json document = cache().toJson();
        for (auto& vendor : document["vendors"])
            vendor.erase("id");
        return document;
    }
    std::size_t count(const char* key) { return cache().toJson()[key].size(); }
};

TEST_F(Store, CustomisedCacheSurvivesWriteAndRead)
{
    model::Device* device = cache().getDevice(identity(1), false);
    device->applyCustom({{"alias", "Rack A"}, {"location", "Bay \xc3\xa9"}, {"type", "Switch"}});
    // The ids are set by hand so that 41 and 17 can be looked for in the written document.
    device->id = 41;
    model::Segment* segment = cache().getSegment(7);
    segment->name = "Lab";
    segment->description = "second floor";
    // A Scope on the stack serves as the search key; the id is set through the pointer getScope()
    // returns, since that is the scope the cache writes out.
    model::Scope descriptor(&cache(), PtpVersion::v2_1, Transport::ipv4, 24, 100, 256, 7);
    model::Scope* scope = cache().getScope(descriptor);
    scope->id = 5;
    // PTPv1 names its domain by text where PTPv2 uses a number, so both forms go through the round
    // trip.
    model::Scope v1(&cache(), Transport::ipv4, "_DFLT", 0xFFFF, 0xFFFF);
    cache().getScope(v1)->id = 6;
    model::Instance* instance = cache().getInstance(device, 3, nullptr, false);
    instance->applyCustom({{"address", "10.0.0.3"}, {"color", "#112233"}, {"enforceParent", true},
                           {"parentPortIdentity", identity(2, 1).toJson()}});
    instance->id = 17;
    // Acme matches no built-in maker by name or identifier, so it adds a record: 3 + 1 = 4 below.
    cache().loadVendors(nlohmann::json::parse(R"([{"name": "Acme", "identifiers": ["Acme Corp"],
                                                   "imagePath": "/img/vendors/unknown.png"}])"));
    cache().setCustom({{"note", "main clock"}});

    const nlohmann::json written = stable();
    ASSERT_EQ(written["vendors"].size(), 4u);  // Acme and the three built-in makers
    EXPECT_EQ(written["devices"][0]["id"], 41);
    // The object given to setCustom() is what the document holds under "grandmasters"; with none
    // set, an empty array stands there.
    EXPECT_EQ(written["grandmasters"], nlohmann::json({{"note", "main clock"}}));
    EXPECT_EQ(written["scopes"].size(), 2u);
    EXPECT_EQ(written["instances"][0]["id"], 17);

    // The cache is still full when it loads. Equality afterwards shows that a load replaces the
    // contents instead of appending to them, and that vendors without an id are accepted.
    cache().loadStore(written);
    EXPECT_EQ(stable(), written);
    // And once more through the text form the file holds.
    cache().loadStore(nlohmann::json::parse(cache().toJson().dump(4), nullptr, false));
    // The text was complete before the load began, and it still carried the vendor ids. Comparing
    // through stable() keeps renewed ids from counting as a difference.
    EXPECT_EQ(stable(), written);
    // Everything is fetched from the cache again, as the pointers taken before the loads need not
    // outlive them. The assertion guards the items()[0] accesses that follow.
    ASSERT_EQ(cache().instances.size(), 1u);
    // Comparing pointers proves that the port is linked to the cache's own device, not to an equal
    // copy.
    EXPECT_EQ(cache().instances.items()[0]->device, cache().devices.items()[0]);
    EXPECT_EQ(cache().devices.items()[0]->instances.size(), 1u);
    // The loaded port is found again through its device, not made a second time.
    EXPECT_EQ(cache().getInstance(cache().devices.items()[0], 3, nullptr, false), cache().instances.items()[0]);
    EXPECT_EQ(cache().instances.size(), 1u);
}

TEST_F(Store, BrokenAndPartialDocumentsKeepWhatIsValid)
{
    // Spliced into several raw strings, so that device and instance entries name the same clock.
    const std::string clock = "001b21fffe000001";
    // Expected collection sizes after loading the document. Rows are filled by position, so the
    // order of the counts matters.
    struct Case {
        const char* name;
        std::string document;
        std::size_t devices, vendors, segments, scopes, instances;
    };
    // Three vendors are the built-in baseline. In the segments row, 65535, "4", the second 3 and
    // [] are dropped, leaving 3 and 9, hence 2. The instances row must stay last: the id check
    // after the loop reads what it left in the cache.
    const std::vector<Case> cases = {
        {"empty object", "{}", 0, 3, 0, 0, 0},
        {"not an object", "[1, 2]", 0, 3, 0, 0, 0},
        {"null", "null", 0, 3, 0, 0, 0},
        {"collections of the wrong type",
         R"({"devices": {"a": 1}, "vendors": 7, "segments": "x", "scopes": {}, "instances": 3})", 0, 3, 0, 0, 0},
        {"devices: empty or missing identity, repeats and junk dropped",
         R"({"devices": [5, {"clockID": "0000000000000000"}, {"id": "x", "clockID": ")" + clock +
             R"("}, {"clockID": ")" + clock + R"("}, {"clockID": "001b21fffe000002", "custom": 3}]})",
         2, 3, 0, 0, 0},
        {"the maker's record by name or identifier is not added again",
         R"({"vendors": [{"name": "Zelmar"}, {"name": "Oregano", "identifiers": ["x"]}, {"identifiers": ["Luminex"]}]})",
         0, 3, 0, 0, 0},
        {"segments: 0xFFFF, wrong types and repeats dropped",
         R"({"segments": [{"id": 65535}, {"id": 3, "name": "a"}, {"id": "4"}, {"id": 3}, [], {"id": 9}]})", 0, 3, 2,
         0, 0},
        {"scopes: any, invalid or PTPv1 without subdomain dropped",
         R"({"scopes": [{"version": "any", "protocol": "IPv4", "domain": 0},
                        {"version": "PTPv2", "protocol": "any", "domain": 0},
                        {"version": "PTPv2", "domain": 0},
                        {"version": "PTPv1", "protocol": "IPv4"},
                        {"version": "PTPv1", "protocol": "IPv4", "domain": "_DFLT"},
                        {"version": "PTPv2", "protocol": "IEEE 802.3", "domain": 4},
                        {"version": "PTPv2", "protocol": "IEEE 802.3", "domain": 4}, "x"]})",
         0, 3, 0, 2, 0},
        // The device made for the last entry brings the record of its maker.
        {"instances: placeholders, missing or empty identities dropped; the device is known or made",
         R"({"devices": [{"clockID": ")" + clock + R"("}],
             "instances": [{"portIdentity": {"value": ")" + clock + R"(:?"}},
                           {"portIdentity": {"value": "001b21fffe000009:?"}},
                           {"portIdentity": {"value": "0000000000000000:00001"}},
                           {"portIdentity": "x"}, {}, 4,
                           {"id": 3, "portIdentity": {"value": ")" + clock + R"(:00001"}},
                           {"id": 3, "portIdentity": {"value": ")" + clock + R"(:00001"}},
                           {"id": 3, "portIdentity": {"value": "001b21fffe000005:00002"}, "custom": []}]})",
         2, 4, 0, 0, 2},
    };
    // All rows share one cache with no reset between them, so a row expecting 0 also proves that
    // the previous row's entries are gone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json document = nlohmann::json::parse(c.document, nullptr, false);
        // Parsing without exceptions yields a discarded value on a syntax error. This stops a typo
        // in the table from passing as deliberately broken input; "null" is valid JSON and gets
        // through.
        ASSERT_FALSE(document.is_discarded());
        cache().loadStore(document);
        const nlohmann::json written = cache().toJson();
        EXPECT_EQ(written["devices"].size(), c.devices);
        EXPECT_EQ(written["vendors"].size(), c.vendors);
        EXPECT_EQ(written["segments"].size(), c.segments);
        EXPECT_EQ(written["scopes"].size(), c.scopes);
        EXPECT_EQ(written["instances"].size(), c.instances);
        // No row has this key at present, so the empty-array check runs for each; a row that adds
        // it skips the check.
        const auto grandmasters = document.is_object() ? document.find("grandmasters") : document.end();
        if (!document.is_object() || grandmasters == document.end()) {
            EXPECT_EQ(written["grandmasters"], nlohmann::json::array());
        }
        // What was kept reads back the same.
        cache().loadStore(written);
        // Vendors are left out of this comparison because their ids change with every load.
        EXPECT_EQ(cache().toJson()["devices"], written["devices"]);
        EXPECT_EQ(cache().toJson()["instances"], written["instances"]);
    }
    // Repeated ids: the second entry gets one of its own.
    const nlohmann::json ids = cache().toJson()["instances"];
    // The two ports kept from the last row, 00001 and 00002 of different clocks, both asked for id
    // 3.
    EXPECT_NE(ids[0]["id"], ids[1]["id"]);
}

TEST_F(Store, TextsAreValidUtf8)
{
    model::Device* device = cache().getDevice(identity(1), false);
    // The bytes ff and fe never occur in UTF-8. The segment name below ends in a lead byte without
    // its continuation and is assigned directly, bypassing applyCustom(), so toJson() has to cope
    // with it.
    device->applyCustom({{"alias", std::string("bad \xff\xfe")}});
    cache().getSegment(2)->name = "seg \xc3";
    // A valid three-byte character, as the counterpart to the two broken texts.
    cache().setCustom({{"note", "ok \xe2\x82\xac"}});
    const nlohmann::json document = cache().toJson();
    // dump() is the actual check: a json value accepts any bytes, and only serialising with the
    // default strict handler throws on invalid UTF-8.
    EXPECT_NO_THROW((void)document.dump());
}

TEST_F(Store, CurrentGivesItsApiView)
{
    EXPECT_EQ(current().toJson(), current().viewJson());
    // The cache would keep a segment entry with just an id, so the empty list below means that
    // loadStore() on current takes nothing in, not that the entry was rejected.
    current().loadStore(nlohmann::json::parse(R"({"segments": [{"id": 3}]})"));
    EXPECT_EQ(current().segments.size(), 0u);
}

} // namespace
} // namespace qv2::test
