// The configuration validator over a table of cases: each names a document and the exact
// messages, in order, that it must give. "@TMP@" in a text stands for a directory holding
// file.pem (a regular file), link.pem (a link to it) and dir/ (a directory).
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/ConfigValidator.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

// Returns a copy of the document in which each string value that starts with "@TMP@" has those
// five characters replaced by root: with root "/tmp/x", "@TMP@/dir" becomes "/tmp/x/dir". A marker
// further inside a string stays, and so do object keys.
json withPaths(const json& value, const std::string& root)
{
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        if (text.rfind("@TMP@", 0) == 0)
            text = root + text.substr(5);
        return text;
    }
    json out = value;
    // Only arrays and objects may be walked here: a json scalar iterates once over itself, so
    // without this check a number would recurse without end.
    if (value.is_structured())
        for (auto it = out.begin(); it != out.end(); ++it)
            *it = withPaths(*it, root);
    return out;
}

TEST(ConfigValidator, CasesGiveExactlyTheirMessagesInOrder)
{
    qv2::test::TempDir dir;
    qv2::test::writeFile(dir.file("file.pem"), "x");
    ASSERT_EQ(::symlink(dir.file("file.pem").c_str(), dir.file("link.pem").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0755), 0);
    const json cases = json::parse(qv2::test::readFile(QV_SOURCE_DIR "/tests/fixtures/config-validation.json"));
    // A fixture with no cases would let the loop below pass without checking a thing.
    ASSERT_GT(cases.size(), 100u);
    for (const json& c : cases) {
        std::vector<std::string> names;
        qv2::ValidationContext context;
        // The context keeps only a pointer, so names is declared outside this block to live
        // through the validateConfig call.
        if (c.contains("interfaces")) {
            names = c["interfaces"].get<std::vector<std::string>>();
            context.interfaceNames = &names;
        }
        // The stale entry makes a validator that appends to the vector, rather than replacing its
        // contents, fail even on a valid document.
        std::vector<std::string> messages = {"left over from an earlier call"};
        const bool valid = qv2::validateConfig(withPaths(c["document"], dir.path()), messages, context);
        const auto expected = c["messages"].get<std::vector<std::string>>();
        EXPECT_EQ(messages, expected) << c["name"];
        EXPECT_EQ(valid, expected.empty()) << c["name"];
    }
}

// Each notifier sends on a thread of its own: their number is bounded.
TEST(ConfigValidator, AtMostSixtyFourNotifiers)
{
    const json syslog = {{"type", "syslog"}, {"config", {{"address", "127.0.0.1"}}}};
    for (const std::size_t count : {64u, 65u}) {
        json document = {{"event", {{"notifiers", json::array()}}}};
        for (std::size_t i = 0; i < count; ++i)
            document["event"]["notifiers"].push_back(syslog);
        std::vector<std::string> messages;
        qv2::validateConfig(document, messages, {});
        // Parentheses pick the constructor that takes a count and a value: no message for 64
        // notifiers, one for 65.
        const std::vector<std::string> expected(
            count - 64, "Notifiers part of the event configuration must hold at most 64 notifiers.");
        EXPECT_EQ(messages, expected) << count;
    }
}

TEST(ConfigValidator, TheResolverIsAskedOnlyForHostNames)
{
    // Static storage lets the lambda below use the list without capturing it.
    static std::vector<std::string> asked;
    qv2::ValidationContext context;
    context.hostResolves = [](const std::string& host) {
        asked.push_back(host);
        return host == "logs.example";
    };
    const json document = {{"event",
                            {{"notifiers",
                              {{{"type", "syslog"}, {"config", {{"address", "logs.example"}}}},
                               {{"type", "syslog"}, {"config", {{"address", "10.1.1.1"}}}},
                               {{"type", "syslog"}, {"config", {{"address", "elsewhere"}}}}}}}}};
    std::vector<std::string> messages;
    EXPECT_FALSE(qv2::validateConfig(document, messages, context));
    EXPECT_EQ(asked, (std::vector<std::string>{"logs.example", "elsewhere"}));
    EXPECT_EQ(messages, std::vector<std::string>{
                            "Address of syslog notifier configuration must be a valid hostname or IPv4/IPv6 address."});
}

} // namespace
