// Accounts, sessions and the authorisation helpers, held by the core without a server.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>

#include "api/LogText.h"
#include "api/Secrets.h"
#include "api/Server.h"
#include "api/Session.h"
#include "api/User.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Crypto.h"
#include "support/FakeSessionClock.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

using qv2::test::fakeNow;

// Drives the core directly: a test feeds it a users section, moves fakeNow by hand and compares
// what the core keeps, writes back or logs; the helpers for Base64, addresses, log text and
// masking run on tables without a core. Service gives a test its own core and puts the clock at
// 5,000 s, so time advanced by one test does not carry into the next. It owns the raw pointer and
// must not be copied, since both copies would delete the same core.
struct Service {
    // The members are initialised before this body runs, so the core is already built when the
    // clock is set; sessions are made only afterwards.
    Service() { fakeNow = 5'000'000'000'000; }
    // A destructor's body runs before the members are destroyed, which is what keeps the clock
    // alive while the core shuts down.
    ~Service() { delete service; }
    qv2::test::FakeSessionClock clock;  // outlives the service
    qv2::Quorvane* service = new qv2::Quorvane(0, 0);
};

// The password field of a users section holds this hash, not the plain text, so the tests go
// through the same helper as the code under test.
std::string hashOf(const std::string& plain)
{
    return qv2::api::clientHash(plain);
}

TEST(Accounts, UsersSectionRules)
{
    struct Case {
        json section;
        std::vector<std::string> names;  // accounts kept, in order
    };
    // The first three sections hold no usable entry (empty, not an array, or lacking a name or not
    // an object), so the default account takes their place. In the last, b is dropped for want of
    // a password, while c stays although its writeAccess is a string.
    const Case cases[] = {
        {json::array(), {"quorvane"}},
        {json::object(), {"quorvane"}},
        {json::array({{{"password", hashOf("x")}}, "text", 7}), {"quorvane"}},
        {json::array({{{"username", "a"}, {"password", hashOf("x")}},
                      {{"username", "b"}},
                      {{"username", "c"}, {"password", hashOf("y")}, {"writeAccess", "true"}}}),
         {"a", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section.dump());
        // A new core for each case, so that accounts kept from one section cannot satisfy the
        // next.
        Service s;
        s.service->setUsers(c.section);
        std::vector<std::string> names;
        for (const auto* user : s.service->users.items()) {
            names.push_back(user->username);
            // The string "true" given for c must not grant write access; only the JSON value true
            // does.
            EXPECT_FALSE(user->writeAccess && user->username != "quorvane");
            // None of the sections brings a salt, so the one found here was made while the section
            // was read.
            EXPECT_EQ(user->salt.size(), 32u);
        }
        EXPECT_EQ(names, c.names);
        const json written = s.service->currentConfig["users"];
        // Stops the test on a mismatch, because the next lines index written[0] and a const json
        // array does no bounds check.
        ASSERT_EQ(written.size(), names.size());
        EXPECT_EQ(written[0], s.service->users.at(0)->toJson(-1, false));
        EXPECT_FALSE(written[0].contains("id"));
    }

    Service s;
    s.service->setUsers(json::array());
    const qv2::api::User* fallback = s.service->findUser("quorvane");
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(fallback->writeAccess);
    EXPECT_TRUE(fallback->matchesPlainPassword("vemp"));

    // An entry with a client hash and no salt logs in with that password; a written-back
    // entry (with salt) reads back unchanged.
    s.service->setUsers(json::array({{{"username", "a"}, {"password", hashOf("pw")}, {"writeAccess", true}},
                                     {{"username", "b"}, {"password", hashOf("pw")}}}));
    // These pointers serve only until the next setUsers; the checks after it look the accounts up
    // again by name.
    const qv2::api::User* a = s.service->findUser("a");
    const qv2::api::User* b = s.service->findUser("b");
    EXPECT_TRUE(a->matchesClientHash(hashOf("pw")));
    EXPECT_FALSE(a->matchesClientHash(hashOf("other")));
    // Both accounts have the password "pw", yet their stored values differ because each has its
    // own salt, and neither is the bare client hash.
    EXPECT_NE(a->password, b->password);
    EXPECT_NE(a->password, hashOf("pw"));
    // A copy of the salted entries. Reading them back must not salt them a second time, or the
    // comparison would fail and the password would no longer match.
    const json written = s.service->currentConfig["users"];
    s.service->setUsers(written);
    EXPECT_EQ(s.service->currentConfig["users"], written);
    EXPECT_EQ(s.service->findUser("A"), nullptr);

    s.service->changePassword("a", hashOf("new"));
    EXPECT_TRUE(s.service->findUser("a")->matchesClientHash(hashOf("new")));
    EXPECT_FALSE(s.service->findUser("a")->matchesClientHash(hashOf("pw")));
    // A password change also draws a new salt, and leaves the entry of b as it was.
    EXPECT_NE(s.service->currentConfig["users"][0]["salt"], written[0]["salt"]);
    EXPECT_EQ(s.service->currentConfig["users"][1], written[1]);
    // An unknown name must leave the whole configuration alone, not just the users section.
    const json afterChange = s.service->currentConfig;
    s.service->changePassword("nobody", hashOf("x"));
    EXPECT_EQ(s.service->currentConfig, afterChange);
}

// The steps build on one another: the clock only moves forward, and each block counts on the
// sessions the one before it left behind.
TEST(Accounts, SessionsShareExpireAndStayBounded)
{
    Service s;
    auto* q = s.service;
    q->setUsers(json::array({{{"username", "a"}, {"password", hashOf("x")}, {"writeAccess", true}},
                             {{"username", "b"}, {"password", hashOf("x")}}}));
    qv2::api::Session* first = q->findOrCreateSession("10.0.0.1", "a");
    ASSERT_NE(first, nullptr);
    // A copy, because the checks go on using the token after the session itself has expired.
    const std::string token = first->token;
    EXPECT_EQ(token.size(), 44u);
    // A session belongs to a pair of address and user name: the same pair gets the same object
    // back, while a change of either makes a new one.
    EXPECT_EQ(q->findOrCreateSession("10.0.0.1", "a"), first);
    qv2::api::Session* other = q->findOrCreateSession("10.0.0.2", "a");
    EXPECT_NE(other->token, token);
    const qv2::api::Session* readerSession = q->findOrCreateSession("10.0.0.1", "b");
    // The JSON form leaves out the address; writeAccess is false because the entry for b does not
    // set it.
    EXPECT_EQ(readerSession->toJson(-1),
              json({{"token", readerSession->token}, {"username", "b"}, {"writeAccess", false}}));

    EXPECT_EQ(q->validateSession(token, "10.0.0.2", "a"), nullptr);
    EXPECT_EQ(q->validateSession(token, "10.0.0.1", "b"), nullptr);
    // Keeps the length of 44 and the first 43 characters, so a comparison of anything less than
    // the whole token would let it through. These refused checks must not end the session either,
    // as it is used again below.
    EXPECT_EQ(q->validateSession(token.substr(0, 43) + "x", "10.0.0.1", "a"), nullptr);

    // 899 s after the last use the session lives and its clock restarts; the others,
    // untouched, expire at 900 s and go with the next scan of anyone's.
    fakeNow += 899'000'000'000;
    EXPECT_EQ(q->validateSession(token, "10.0.0.1", "a"), first);
    fakeNow += 1'000'000'000;
    // The two untouched sessions have now reached 900 s but are still counted, because time
    // passing removes nothing by itself.
    EXPECT_EQ(q->sessions.size(), 3u);
    q->findOrCreateSession("10.0.0.9", "b");
    // The log-in removed the two expired sessions and added its own: 3 - 2 + 1 = 2.
    EXPECT_EQ(q->sessions.size(), 2u);
    fakeNow += 898'999'999'999;  // 1 ns short of 900 s since the last use
    EXPECT_EQ(q->validateSession(token, "10.0.0.1", "a"), first);
    fakeNow += 900'000'000'000;
    EXPECT_EQ(q->validateSession(token, "10.0.0.1", "a"), nullptr);
    EXPECT_TRUE(q->sessions.empty());

    // A removed user's session fails and goes; writeAccess follows the account.
    const std::string bToken = q->findOrCreateSession("10.0.0.1", "b")->token;
    q->setUsers(json::array({{{"username", "a"}, {"password", hashOf("x")}}}));
    EXPECT_FALSE(q->findOrCreateSession("10.0.0.1", "a")->writeAccess());
    EXPECT_EQ(q->validateSession(bToken, "10.0.0.1", "b"), nullptr);
    // The failed check removed the session of b, leaving the one just made for a.
    EXPECT_EQ(q->sessions.size(), 1u);
    EXPECT_FALSE(q->dropSession(bToken, "10.0.0.1", "b"));
    // Dropping the last session leaves none, so the loop below counts from zero.
    EXPECT_TRUE(q->dropSession(q->sessions.at(0)->token, "10.0.0.1", "a"));

    // Log-ins from ever new addresses push out the least recently used session.
    for (std::uint32_t i = 0; i < qv2::Quorvane::sessionLimit + 5; ++i) {
        // Gives each session a different last use, so which one is the oldest is never a tie.
        fakeNow += 1000;
        // Splits i over two octets to keep every address different: 300 becomes 10.1.1.44.
        q->findOrCreateSession("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "a");
    }
    EXPECT_EQ(q->sessions.size(), qv2::Quorvane::sessionLimit);
    EXPECT_EQ(q->sessions.at(0)->address, "10.1.0.5");
}

// A log-in that finds its session restarts the 900 s, as a checked request does.
TEST(Accounts, LogInRefreshesItsSession)
{
    Service s;
    auto* q = s.service;
    q->setUsers(json::array({{{"username", "a"}, {"password", hashOf("x")}}}));
    qv2::api::Session* session = q->findOrCreateSession("10.0.0.1", "a");
    ASSERT_NE(session, nullptr);
    const std::string token = session->token;
    // The control: made at the same time but never used again, it must expire while the other
    // lives.
    const std::string untouched = q->findOrCreateSession("10.0.0.2", "a")->token;
    fakeNow += 800'000'000'000;
    EXPECT_EQ(q->findOrCreateSession("10.0.0.1", "a"), session);
    EXPECT_EQ(session->token, token);
    EXPECT_EQ(session->lastUse, fakeNow.load());
    fakeNow += 800'000'000'000;  // 1600 s after the first log-in, 800 s after the second
    EXPECT_EQ(q->validateSession(token, "10.0.0.1", "a"), session);
    EXPECT_EQ(q->validateSession(untouched, "10.0.0.2", "a"), nullptr);
}

// While the default account keeps its published password, the start says so.
TEST(Accounts, DefaultPasswordWarning)
{
    const std::string warning = "User quorvane still has the default password: change it";
    struct Case {
        const char* name;
        json users;  // null: no "users" section
        bool warned;
    };
    // The warning needs both the default name and the default password: the same password under
    // another name does not raise it, and an explicit entry does so even without write access.
    const Case cases[] = {
        {"no users section", nullptr, true},
        {"default account given", json::array({{{"username", "quorvane"}, {"password", hashOf("vemp")}}}), true},
        {"default name, other password",
         json::array({{{"username", "quorvane"}, {"password", hashOf("changed")}, {"writeAccess", true}}}), false},
        {"other accounts", json::array({{{"username", "admin"}, {"password", hashOf("vemp")}}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv2::test::TempDir dir;
        const std::string log = dir.file("service.log");
        // Logs to the file alone, so everything the core says can be read back from there.
        json config = {{"logging",
                        {{"standardStreams", {{"enabled", false}}},
                         {"file", {{"enabled", true}, {"severity", "info"}, {"filename", log}}},
                         {"syslog", {{"enabled", false}}}}},
                       {"memory", {{"percentage", 1}}}};
        // Leaves the key out altogether when there are no users, instead of writing a null.
        if (!c.users.is_null())
            config["users"] = c.users;
        auto* service = new qv2::Quorvane(0, 0);
        service->setConfig(config, "");
        service->applyConfig(0);
        const std::string text = qv2::test::readFile(log);
        EXPECT_EQ(text.find(warning) != std::string::npos, c.warned) << text;
        // Later applies stay quiet.
        const std::size_t seen = text.size();
        // Changes a setting unrelated to the accounts, so the second apply has something new to
        // work on.
        config["memory"]["percentage"] = 2;
        service->setConfig(config, "");
        service->applyConfig(0);
        // Deleted before the log is read, so that whatever is written while stopping is searched
        // too.
        delete service;
        EXPECT_EQ(qv2::test::readFile(log).find(warning, seen), std::string::npos);
    }
}

TEST(Accounts, Base64Decoding)
{
    struct Case {
        std::string in;
        std::string out;
        bool ok;
    };
    // The refused inputs are a length that is not a multiple of 4, padding followed by more data,
    // and a character outside the alphabet.
    const Case cases[] = {
        {"", "", true},
        {"YWUkaM59x0YpbvG0", "admin:secret", true},
        {"YQ==", "a", true},
        {"YWI=", "ab", true},
        {"YWJj", "abc", true},
        {"YWJ", "", false},
        {"YW=j", "", false},
        {"Y*==", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // A marker that shows a failed decoding leaves the output alone, while decoding an empty
        // text successfully clears it.
        std::string out = "unchanged";
        const std::string error = qv2::api::decodeBase64(c.in, out);
        EXPECT_EQ(error.empty(), c.ok);
        EXPECT_EQ(out, c.ok ? c.out : "unchanged");
    }
    std::string unused;
    EXPECT_EQ(qv2::api::decodeBase64("abc", unused), "Input data size is not a multiple of 4");
}

TEST(Accounts, LoopbackAddresses)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},         {"::1", true},          {"::ffff:127.0.0.1", true},
        {"127.0.0.2", true},         {"127.255.255.254", true}, {"::ffff:127.1.2.3", true},
        {"1.0.0.127", false},        {"128.0.0.1", false},   {"126.255.255.255", false},
        {"10.0.0.1", false},         {"::2", false},         {"fe80::1", false},
        {"::ffff:1.0.0.127", false}, {"::127.0.0.1", false},
    };
    for (const auto& [text, loopback] : cases) {
        SCOPED_TRACE(text);
        qv2::AddressRecord record;
        ASSERT_TRUE(qv2::isValidAddress(text, record));
        EXPECT_EQ(qv2::api::isLoopback(record), loopback);
    }
}

TEST(Accounts, LogTextEscapesControlCharactersAndCutsLongTexts)
{
    const std::string a127(127, 'a');
    // The limit is 128 bytes of input, counted before escaping. With 127 letters and a two-byte
    // character the cut falls back to 127; a newline as byte 128 still fits and comes out as four
    // characters. The number in brackets is the full input length, here 127 + 2 + 1 = 130.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(128, 'x'), std::string(128, 'x')},
        {std::string(10'000'000, 'x'), std::string(128, 'x') + "...(10000000 bytes)"},
        {a127 + "\xc3\xa9z", a127 + "...(130 bytes)"},  // never half a character
        {a127 + "\n" + "tail", a127 + "\\x0a...(132 bytes)"},
        {"plain user", "plain user"},
        {"a\nb\rc", "a\\x0ab\\x0dc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"caf\xc3\xa9 %s \\", "caf\xc3\xa9 %s \\"},  // UTF-8, format and backslash stay
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(qv2::api::logText(in), out);
}

TEST(Accounts, SecretsMaskedForReaders)
{
    const std::string m = qv2::api::maskedValue;
    struct Case {
        const char* name;
        json in;
        json out;
    };
    // In these braces a list of pairs that each begin with a string becomes a JSON object, and one
    // more level of braces makes an array of such objects. Names and addresses stay readable
    // beside the masked keys, however deep they lie.
    const Case cases[] = {
        {"users",
         {{"users", {{{"username", "a"}, {"password", "h"}, {"salt", "s"}, {"writeAccess", true}}}}},
         {{"users", {{{"username", "a"}, {"password", m}, {"salt", m}, {"writeAccess", true}}}}}},
        {"SMTP and SNMP notifiers",
         {{"event",
           {{"notifiers",
             {{{"type", "smtp"}, {"authentication", {{"enabled", true}, {"username", "u"}, {"password", "p"}}}},
              {{"type", "snmp"}, {"community", "c"}, {"authPassword", "ap"}, {"privPassword", "pp"}}}}}}},
         {{"event",
           {{"notifiers",
             {{{"type", "smtp"}, {"authentication", {{"enabled", true}, {"username", "u"}, {"password", m}}}},
              {{"type", "snmp"}, {"community", m}, {"authPassword", m}, {"privPassword", m}}}}}}}},
        {"remote capture: server clients and connections",
         {{"remote", {{"clients", {{{"address", "10.0.0.1"}, {"encKey", "k"}}}}}},
          {"capture", {{"remoteConnections", {{{"host", "h"}, {"port", 1}, {"encKey", "k"}}}}}}},
         {{"remote", {{"clients", {{{"address", "10.0.0.1"}, {"encKey", m}}}}}},
          {"capture", {{"remoteConnections", {{{"host", "h"}, {"port", 1}, {"encKey", m}}}}}}}},
        {"switch passwords",
         {{"supervision",
           {{"appliances", {{{"interface", {{"config", {{"username", "u"}, {"password", "p"}, {"salt", "s"}}}}}}}}}}},
         {{"supervision",
           {{"appliances", {{{"interface", {{"config", {{"username", "u"}, {"password", m}, {"salt", m}}}}}}}}}}}},
        {"capture list", json::array({{{"type", "remote"}, {"encKey", "k"}}, {{"type", "file"}}}),
         json::array({{{"type", "remote"}, {"encKey", m}}, {{"type", "file"}}})},
        {"absent and null secrets stay so", {{"users", json::array()}, {"password", nullptr}},
         {{"users", json::array()}, {"password", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input is const, so the masked text must come back as a separate value.
        EXPECT_EQ(qv2::api::maskSecrets(c.in), c.out);
    }
}

} // namespace
