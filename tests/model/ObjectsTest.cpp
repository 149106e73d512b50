// Vendors, segments and thresholds: their JSON forms and the id rules they follow.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Segment.h"
#include "model/Threshold.h"
#include "model/Vendor.h"

namespace qv2::test {
namespace {

using model::Device;

// Exercises the model's records through the fixture's two containers: cache() holds the vendor and
// segment records that are stored, and current() holds the devices and live segments that take
// their texts from them. Vendors draw their ids from one shared pool, so the vendor tests load,
// clear and destroy records and then check what was kept and which ids were given. Thresholds are
// first read straight from JSON entries, then through the service's configuration, which filters
// them and looks them up by metric and instance.
std::size_t builtinVendorCount()
{
    return model::builtinVendors().size();
}

TEST_F(ModelTest, VendorRecords)
{
    // Identifiers that are not strings are dropped, here the 5. Without a name in the entry, the
    // first identifier becomes the name.
    model::Vendor v(&cache(), nlohmann::json{{"identifiers", {"Acme", 5}}, {"id", 77}});
    EXPECT_EQ(v.identifiers, std::vector<std::string>{"Acme"});
    EXPECT_EQ(v.name, "Acme");
    EXPECT_EQ(v.imagePath, "");
    v.addIdentifier("acme"); // differs in case: a new identifier
    v.addIdentifier("Acme");
    EXPECT_EQ(v.identifiers.size(), 2u);
    EXPECT_EQ(v.toJson(-1, false), (nlohmann::json{{"id", v.id}, {"identifiers", {"Acme", "acme"}}, {"name", "Acme"},
                                                   {"imagePath", ""}}));
    EXPECT_EQ(v.field("_links")["self"], "/api/current/vendors/$" + std::to_string(v.id));

    // The built-in records are added unless an entry already names the maker by an alias;
    // every load gives fresh ids.
    const nlohmann::json store = {{{"identifiers", {"QZL"}}, {"name", "Zelmar"}}};
    cache().loadVendors(store);
    // One stored entry plus two built-in ones: the third built-in record is held back because
    // "QZL" is among its aliases.
    ASSERT_EQ(cache().vendors.size(), 3u);
    EXPECT_EQ(cache().vendors[0]->imagePath, "");
    EXPECT_EQ(cache().vendors[1]->name, "Oregano Systems");
    EXPECT_EQ(cache().vendors[2]->name, "Luminex");
    const std::uint16_t firstId = cache().vendors[0]->id;
    cache().loadVendors(store);
    EXPECT_NE(cache().vendors[0]->id, firstId);
    // An alias that matches nothing does not end the search; the next one in the list is tried.
    EXPECT_EQ(cache().findVendorByAliases({"nothing", "Oregano-"}), cache().vendors[1]);
}

TEST_F(ModelTest, VendorRecordsForUnregisteredOuisStayOutOfTheStore)
{
    // A record counts as remade by the program only if its name is "0x", six lower-case hex digits
    // and "_Unknown", its sole identifier equals that name and no image is set. Each stored case
    // breaks one of these conditions.
    const struct {
        nlohmann::json entry;
        bool stored;
    } cases[] = {
        {{{"name", "0xf2abcd_Unknown"}, {"identifiers", {"0xf2abcd_Unknown"}}}, false},
        {{{"name", "0x0a1b2c_Unknown"}, {"identifiers", {"0x0a1b2c_Unknown"}}}, false},
        // Anything the program would not make again is the user's and stays.
        {{{"name", "0xf2abce_Unknown"}, {"identifiers", {"0xf2abce_Unknown"}}, {"imagePath", "/img/a.png"}}, true},
        {{{"name", "0xf2abcf_Unknown"}, {"identifiers", {"0xf2abcf_Unknown", "Acme"}}}, true},
        {{{"name", "0xF2ABCD_Unknown"}, {"identifiers", {"0xF2ABCD_Unknown"}}}, true},
        {{{"name", "0xf2abc_Unknown"}, {"identifiers", {"0xf2abc_Unknown"}}}, true},
        {{{"name", "0xf2abcg_Unknown"}, {"identifiers", {"0xf2abcg_Unknown"}}}, true},
        {{{"name", "0xf2abcd_Unknown"}, {"identifiers", {"Acme"}}}, true},
        {{{"name", "Intel"}, {"identifiers", {"Intel"}}}, true},
    };
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& c : cases)
        entries.push_back(c.entry);
    cache().loadVendors(entries);
    const nlohmann::json stored = cache().toJson()["vendors"];
    // Seven of the nine entries are kept, and none of them names a built-in maker, so all the
    // built-in records are added.
    ASSERT_EQ(stored.size(), 7u + builtinVendorCount());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The name alone would not do: the first case, which is dropped, shares "0xf2abcd_Unknown"
        // with a kept entry whose identifier is "Acme".
        const bool found = std::any_of(stored.begin(), stored.end(), [&](const nlohmann::json& v) {
            return v["name"] == cases[i].entry["name"] && v["identifiers"] == cases[i].entry["identifiers"];
        });
        EXPECT_EQ(found, cases[i].stored) << cases[i].entry;
    }

    // A device of an unregistered OUI makes the record again after the store was read.
    Device* device = current().getDevice({{0xF2, 0xAB, 0x01, 0xFF, 0xFE, 1, 2, 3}, 1}, false);
    EXPECT_TRUE(cache().findVendor("0xf2ab01_Unknown"));
    // The round trip loses the record, since the written JSON leaves it out. The device lives in
    // current() and remains, so it can ask for its vendor again.
    cache().loadStore(cache().toJson());
    EXPECT_FALSE(cache().findVendor("0xf2ab01_Unknown"));
    device->relinkVendor();
    EXPECT_TRUE(cache().findVendor("0xf2ab01_Unknown"));
    EXPECT_EQ(device->field("vendor"), "0xf2ab01_Unknown");
}

TEST_F(ModelTest, VendorIdsNeverRepeat)
{
    // ASSERT_TRUE returns from this lambda only, so after a failure the steps still go on. Each
    // caller passes its own prefix so that the names are new.
    const auto makeVendors = [&](int n, const std::string& prefix) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(cache().getVendor(prefix + std::to_string(i)));
    };
    const struct {
        const char* name;
        std::function<void()> step;
    } steps[] = {
        {"built-in records", [&] { cache().loadVendors(nlohmann::json::array()); }},
        {"records made for devices", [&] { makeVendors(5, "a"); }},
        // Capture data erased: the counters of "current" restart, "cache" keeps its records.
        {"current cleared", [&] {
             current().clear(false);
             makeVendors(5, "b");
         }},
        {"counter past 16 bits", [&] {
             // 70000 rounds exceed the 65536 values of a 16-bit id, so numbering must come round
             // and pass over ids still held. popBack has to give its id back, or the pool would
             // run dry before the loop ends.
             for (int i = 0; i < 70000; ++i) {
                 ASSERT_TRUE(cache().getVendor("c"));
                 cache().vendors.popBack();
             }
             makeVendors(5, "d");
         }},
        {"store read twice", [&] {
             const nlohmann::json document = cache().toJson();
             cache().loadStore(document);
             cache().loadStore(document);
             makeVendors(5, "e");
         }},
    };
    for (const auto& s : steps) {
        s.step();
        // Started anew for each step: ids must differ within the list as it stands, while a later
        // step may use an id that was released.
        std::set<std::uint16_t> ids;
        for (const model::Vendor* vendor : cache().vendors.items()) {
            EXPECT_NE(vendor->id, 0xFFFF) << s.name;
            EXPECT_TRUE(ids.insert(vendor->id).second) << s.name << ": id " << vendor->id << " twice";
            EXPECT_EQ(vendor->href, "/api/current/vendors/$" + std::to_string(vendor->id)) << s.name;
        }
        EXPECT_EQ(ids.size(), cache().vendors.size()) << s.name;
    }
}

TEST_F(ModelTest, VendorIdsAllTaken)
{
    cache().loadVendors(nlohmann::json::array());
    // Fill every id that is left (the records outside any list, deleted at the end).
    std::vector<std::unique_ptr<model::Vendor>> filler;
    // Each construction takes one id and destruction returns it, so the loop ends when the pool is
    // empty.
    while (model::Vendor::freeIds() > 0) {
        // Appended, not "f" + text: GCC 12 warns wrongly (-Wrestrict) on that form at -O3.
        std::string name = "f";
        name += std::to_string(filler.size());
        filler.push_back(std::make_unique<model::Vendor>(&cache(), name));
    }
    std::set<std::uint16_t> ids;
    for (const auto& vendor : filler)
        ids.insert(vendor->id);
    EXPECT_EQ(ids.size(), filler.size());
    EXPECT_EQ(ids.count(0xFFFF), 0u);
    // No record rather than a repeated id; a device still shows its vendor text.
    EXPECT_EQ(cache().getVendor("Nobody"), nullptr);
    Device* device = current().getDevice({{0xF2, 0xAB, 0xCD, 0xFF, 0xFE, 1, 2, 3}, 1}, false);
    EXPECT_EQ(device->field("vendor"), "0xf2abcd_Unknown");
    EXPECT_EQ(device->field("_links")["vendorImage"], "/img/vendors/unknown.png");
    // A replaced list still gets the built-in records, at the cost of the last entries.
    filler.pop_back();
    // The three built-in records give their ids back when the list is replaced, and the popped
    // filler frees one more: four ids for five wanted records. Three are needed for the built-in
    // ones, so "Acme" fits and "Other" is left out.
    cache().loadVendors(nlohmann::json::array({{{"name", "Acme"}}, {{"name", "Other"}}}));
    std::vector<std::string> names;
    for (const model::Vendor* vendor : cache().vendors.items())
        names.push_back(vendor->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Acme", "Zelmar", "Oregano Systems", "Luminex"}));
    filler.clear();
    // The pool has 65535 ids, 0xFFFF being excluded. With four vendors left in the list, 65531 are
    // free; a vendor still alive elsewhere would lower the count.
    EXPECT_EQ(model::Vendor::freeIds(), 0xFFFFu - cache().vendors.size());
}

TEST_F(ModelTest, Segments)
{
    model::Segment* seven = cache().getSegment(7);
    seven->name = "Studio";
    seven->description = "floor 2";
    // The live segment takes its name from the cache's segment of the same id, so the name has to
    // be set before this call.
    model::Segment* live = current().getSegment(7);
    EXPECT_EQ(live->href, "/api/current/segments/$7");
    EXPECT_EQ(live->name, "Studio");
    EXPECT_EQ(current().getSegment(7), live);
    EXPECT_EQ(seven->toJson(-1, false), (nlohmann::json{{"id", 7}, {"name", "Studio"}, {"description", "floor 2"}}));

    // An id out of range becomes 0xFFFF instead of wrapping, which would turn -3 into 65533. The
    // rest of the entry is still read.
    model::Segment negative(&cache(), nlohmann::json{{"id", -3}, {"name", "x"}});
    EXPECT_EQ(negative.id, 0xFFFF);
    EXPECT_EQ(negative.name, "x");
}

TEST(Threshold, FromJson)
{
    // Metric names are case-sensitive, severities are not: "MeasuredDelay" gives 10, just as
    // "Invalid" does, while "WARNING" gives 1. A missing or non-text severity gives -1, 2.9 is cut
    // to 2, a limit given as text becomes 0, and instances that are not strings are dropped.
    const struct {
        nlohmann::json entry;
        std::int32_t metric, severity;
        std::int64_t limit;
        std::vector<std::string> instances;
    } cases[] = {
        {{{"metric", "measuredDelay"}, {"severity", "WARNING"}, {"threshold", 500}}, 6, 1, 500, {}},
        {{{"metric", "MeasuredDelay"}, {"severity", "Error"}, {"threshold", 1}}, 10, 0, 1, {}},
        {{{"metric", "cto"}, {"threshold", 2.9}, {"instances", {5, "10.0.0.1"}}}, 8, -1, 2, {"10.0.0.1"}},
        {{{"metric", "Invalid"}, {"severity", 3}, {"threshold", "7"}}, 10, -1, 0, {}},
    };
    for (const auto& c : cases) {
        const stats::Threshold t(c.entry);
        EXPECT_EQ(t.metric, c.metric) << c.entry;
        EXPECT_EQ(t.severity, c.severity) << c.entry;
        EXPECT_EQ(t.threshold, c.limit) << c.entry;
        EXPECT_EQ(t.instances, c.instances) << c.entry;
    }
    // The absent severity, held as -1, is written as "Invalid". An index of 0 or more would appear
    // as "_index"; -1 leaves the key out.
    const stats::Threshold t(nlohmann::json{{"metric", "cto"}, {"threshold", 9}});
    EXPECT_EQ(t.toJson(3), (nlohmann::json{{"_index", 3}, {"metric", "cto"}, {"severity", "Invalid"},
                                           {"threshold", 9}, {"instances", nlohmann::json::array()}}));
    EXPECT_FALSE(t.toJson(-1).contains("_index"));
    EXPECT_TRUE(t.field("other").is_null());
}

TEST_F(ModelTest, ConfiguredThresholds)
{
    // Only the first two entries survive: an unknown severity or a limit of 0 drops the whole
    // entry.
    service->configureStatistics({{"maxEntries", 50u},
                                  {"thresholds",
                                   {{{"metric", "cto"}, {"severity", "Info"}, {"threshold", 100}},
                                    {{"metric", "cto"}, {"severity", "Error"}, {"threshold", 900},
                                     {"instances", {"10.0.0.1"}}},
                                    {{"metric", "cto"}, {"severity", "bogus"}, {"threshold", 100}},
                                    {{"metric", "cto"}, {"severity", "Info"}, {"threshold", 0}}}}});
    EXPECT_EQ(service->maxEntries, 50u);
    ASSERT_EQ(service->thresholds.size(), 2u);
    EXPECT_EQ(service->findThresholds(Metric::cto, "10.0.0.1").size(), 2u);
    EXPECT_EQ(service->findThresholds(Metric::cto, "10.0.0.2").size(), 1u);
    EXPECT_TRUE(service->findThresholds(Metric::measuredDelay, "10.0.0.1").empty());
    // Each call replaces the whole configuration: keys left out return to their defaults and do
    // not keep the values set before.
    service->configureStatistics(nlohmann::json::object());
    EXPECT_EQ(service->maxEntries, 300u);
    EXPECT_TRUE(service->thresholds.empty());
}

} // namespace
} // namespace qv2::test
