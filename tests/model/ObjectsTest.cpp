// Vendors, segments and thresholds: their JSON forms and the id rules they follow.
#include "ModelFixture.h"
#include "model/Segment.h"
#include "model/Threshold.h"
#include "model/Vendor.h"

namespace qv2::test {
namespace {

TEST_F(ModelTest, VendorRecords)
{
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
    ASSERT_EQ(cache().vendors.size(), 3u);
    EXPECT_EQ(cache().vendors[0]->imagePath, "");
    EXPECT_EQ(cache().vendors[1]->name, "Oregano Systems");
    EXPECT_EQ(cache().vendors[2]->name, "Luminex");
    const std::uint16_t firstId = cache().vendors[0]->id;
    cache().loadVendors(store);
    EXPECT_NE(cache().vendors[0]->id, firstId);
    EXPECT_EQ(cache().findVendorByAliases({"nothing", "Oregano-"}), cache().vendors[1]);
}

TEST_F(ModelTest, Segments)
{
    model::Segment* seven = cache().getSegment(7);
    seven->name = "Studio";
    seven->description = "floor 2";
    model::Segment* live = current().getSegment(7);
    EXPECT_EQ(live->href, "/api/current/segments/$7");
    EXPECT_EQ(live->name, "Studio");
    EXPECT_EQ(current().getSegment(7), live);
    EXPECT_EQ(seven->toJson(-1, false), (nlohmann::json{{"id", 7}, {"name", "Studio"}, {"description", "floor 2"}}));

    model::Segment negative(&cache(), nlohmann::json{{"id", -3}, {"name", "x"}});
    EXPECT_EQ(negative.id, 0xFFFF);
    EXPECT_EQ(negative.name, "x");
}

TEST(Threshold, FromJson)
{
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
    const stats::Threshold t(nlohmann::json{{"metric", "cto"}, {"threshold", 9}});
    EXPECT_EQ(t.toJson(3), (nlohmann::json{{"_index", 3}, {"metric", "cto"}, {"severity", "Invalid"},
                                           {"threshold", 9}, {"instances", nlohmann::json::array()}}));
    EXPECT_FALSE(t.toJson(-1).contains("_index"));
    EXPECT_TRUE(t.field("other").is_null());
}

TEST_F(ModelTest, ConfiguredThresholds)
{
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
    service->configureStatistics(nlohmann::json::object());
    EXPECT_EQ(service->maxEntries, 300u);
    EXPECT_TRUE(service->thresholds.empty());
}

} // namespace
} // namespace qv2::test
