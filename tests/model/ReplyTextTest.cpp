// Reply texts made without the whole JSON value: byte for byte what the JSON library writes
// for the same value, for objects of parts (keys in order, a key given twice, escaped and
// non-ASCII keys, null and empty parts), arrays of copies and ready values, and for the
// whole-model view and the long lists of replayed models.
#include <functional>

#include "ModelFixture.h"
#include "model/DeferredJson.h"
#include "support/PacketFiles.h"

namespace qv2::test {
namespace {

using model::DeferredJson;
using nlohmann::json;

// Keeps the values as separate elements; a braced json would turn the list into a single JSON
// value.
std::vector<json> copies(std::initializer_list<json> values)
{
    return std::vector<json>(values);
}

TEST(ReplyText, TextOfDeferredValuesIsTheLibrarysText)
{
    // Joined from two literals because a hex escape takes in every hex digit that follows: "\xffb"
    // would be read as one escape.
    const std::string badUtf8 = std::string("a\xff") + "b";
    struct Case {
        const char* name;
        std::function<DeferredJson()> make;
    };
    const Case cases[] = {
        {"null", [] { return DeferredJson(); }},
        {"ready number", [] { return DeferredJson(json(-1.5)); }},
        {"ready text with invalid UTF-8", [&] { return DeferredJson(json{{"k", badUtf8}}); }},
        {"empty array", [] { return DeferredJson::array(copies({})); }},
        {"array", [] { return DeferredJson::array(copies({1, nullptr, json::object(), "ü", json::array({2})})); }},
        {"one copy", [] { return DeferredJson::one(json{{"b", 1}, {"a", 2}}); }},
        {"empty object", [] { return DeferredJson::object({}); }},
        {"object of parts",
         [&] {
             // The parts are added out of order on purpose of the comparison: the library sorts
             // keys by byte, so Beta comes first, then a"b\c, alpha, nested, zeta, and the
             // two-byte ü last.
             std::vector<std::pair<std::string, DeferredJson>> parts;
             parts.emplace_back("zeta", DeferredJson::array(copies({1, 2})));
             parts.emplace_back("alpha", DeferredJson());
             parts.emplace_back("Beta", DeferredJson(json::object()));
             parts.emplace_back("a\"b\\c", DeferredJson(json(badUtf8)));
             parts.emplace_back("\xc3\xbc", DeferredJson::array(copies({})));
             parts.emplace_back("alpha", DeferredJson(json(7)));  // the last one counts
             std::vector<std::pair<std::string, DeferredJson>> inner;
             inner.emplace_back("y", DeferredJson::one(json{{"q", nullptr}}));
             inner.emplace_back("x", DeferredJson::array(copies({json::object(), json::array()})));
             parts.emplace_back("nested", DeferredJson::object(std::move(inner)));
             return DeferredJson::object(std::move(parts));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // text() and build() each get a value of their own, so neither result can depend on what
        // the other call did to it.
        DeferredJson built = c.make();
        DeferredJson written = c.make();
        // The library's dump() throws on invalid UTF-8 by default, so the cases with badUtf8 also
        // check that both ways treat such bytes alike.
        EXPECT_EQ(written.text(), model::jsonText(built.build()));
    }
}

TEST(ReplyText, PiecesJoinAndCompareAsOneText)
{
    model::ReplyText inner;
    inner.append("[1,");
    inner.adopt(std::string(40000, 'x'));  // longer than a block of copies
    model::ReplyText text;
    text.append("{\"a\":");
    text.append(std::move(inner));
    // The 2 is an offset into the shared string: the two dots are skipped and ",2]}" is joined on.
    text.append(std::make_shared<const std::string>("..,2]}"), 2);
    const std::string expected = "{\"a\":[1," + std::string(40000, 'x') + ",2]}";
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(text.str(), expected);
    // Read after the move on purpose: a text that was moved from must be empty.
    EXPECT_EQ(inner.size(), 0u);
    EXPECT_TRUE(text.equals(expected));
    std::string changed = expected;
    // The first 8 characters come from the short pieces, so position 20000 lies within the adopted
    // run of x. The length stays the same, and only comparing the content finds the change.
    changed[20000] = 'y';
    EXPECT_FALSE(text.equals(changed));
    EXPECT_FALSE(text.equals(expected + " "));
    EXPECT_FALSE(text.equals(""));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ReplayedReplyText : public ModelTest {};

TEST_F(ReplayedReplyText, ModelRepliesAreTheLibrarysText)
{
    for (const char* fixture : {"ptp-failover.pcap", "ptp-v1.pcap", "ptp-unicast.pcap"}) {
        SCOPED_TRACE(fixture);
        // Each capture is replayed into a fresh model. The calls stay paired, since the
        // framework's own SetUp came before the loop and its TearDown follows it.
        TearDown();
        SetUp();
        fileCapture(current(), std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + fixture, "eth0");
        // Held for both copies below, so that they show the same state of the model.
        std::lock_guard data(service->dataMutex);
        // Without instances, several of the paths would compare little more than empty replies.
        ASSERT_FALSE(current().instances.empty());
        for (const char* path : {"", "instances", "devices", "packets/[0,16]", "scopes", "instances/0"}) {
            SCOPED_TRACE(path);
            // The empty path stands for the whole-model view, which has its own call.
            const auto copy = [&] { return *path ? current().getCopy(path) : current().toJsonCopy(); };
            DeferredJson built = copy();
            DeferredJson written = copy();
            EXPECT_EQ(written.text(), model::jsonText(built.build()));
        }
    }
}

} // namespace
} // namespace qv2::test
