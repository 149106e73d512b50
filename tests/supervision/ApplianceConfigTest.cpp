// Appliance entries as the "supervision" section gives them: what is read, what is
// dropped, what is written back, and the stored switch passwords (checked against the
// openssl program).
#include <gtest/gtest.h>

#include "supervision/Interface.h"
#include "supervision/JSONRPC.h"
#include "supervision/Login.h"
#include "supervision/RESTAPI.h"
#include "supervision/Supervisor.h"
#include "support/AppliancePeer.h"

namespace appliance_config_test {

using namespace qv2::supervision;
using nlohmann::json;

// Builds a complete, usable entry and lets a test state only what differs from it.
json entry(json changes)
{
    json base = {{"type", "Arista EOS"},
                 {"address", "10.0.0.1"},
                 {"interface",
                  {{"type", "JSON-RPC"},
                   {"config", {{"authType", "BasicAuth"}, {"username", "admin"}, {"password", "secret"}}}}}};
    // A JSON merge patch works key by key: nested objects are merged, null removes a key, and
    // anything else, arrays included, replaces the old value. {"interface": {"config":
    // {"password": null}}} thus drops the password alone and leaves authType and username in
    // place.
    base.merge_patch(changes);
    return base;
}

TEST(ApplianceConfig, EntriesReadOrDropped)
{
    // Type, interval and segment are compared for dropped entries as well: a refused entry still
    // shows what was read from it.
    struct Case {
        const char* what;
        json changes;
        bool kept;
        std::int32_t type;
        std::uint32_t interval;
        std::uint16_t segment;
    };
    // An interval that is negative, a fraction or text falls back to 60, while a plain 0 is taken
    // as it is and makes the entry unusable. An unknown type reads as -1. The segment keeps its
    // low 16 bits: 70000 - 65536 = 4464.
    const Case cases[] = {
        {"defaults", json::object(), true, 1, 60, 0xFFFF},
        {"type in lower case", {{"type", "arista eos"}}, true, 1, 60, 0xFFFF},
        {"type one word", {{"type", "Arista"}}, false, -1, 60, 0xFFFF},
        {"interval 0", {{"interval", 0}}, false, 1, 0, 0xFFFF},
        {"interval negative", {{"interval", -5}}, true, 1, 60, 0xFFFF},
        {"interval fraction", {{"interval", 30.5}}, true, 1, 60, 0xFFFF},
        {"interval text", {{"interval", "30"}}, true, 1, 60, 0xFFFF},
        {"segment low bits", {{"segmentID", 70000}}, true, 1, 60, 4464},
        {"no address", {{"address", nullptr}}, false, 1, 60, 0xFFFF},
        {"no auth type", {{"interface", {{"config", {{"authType", nullptr}}}}}}, false, 1, 60, 0xFFFF},
        {"auth type lower case", {{"interface", {{"config", {{"authType", "basicauth"}}}}}}, true, 1, 60, 0xFFFF},
        {"no password", {{"interface", {{"config", {{"password", nullptr}}}}}}, false, 1, 60, 0xFFFF},
        {"disabled without user", {{"interface", {{"config", {{"authType", "Disabled"}, {"username", nullptr},
                                                               {"password", nullptr}}}}}}, true, 1, 60, 0xFFFF},
        {"interface type unknown", {{"interface", {{"type", "REST"}}}}, false, 1, 60, 0xFFFF},
        {"interface without config", {{"interface", {{"config", nullptr}}}}, false, 1, 60, 0xFFFF},
        {"interface config array", {{"interface", {{"config", json::array()}}}}, false, 1, 60, 0xFFFF},
        {"mismatched interface kept", {{"type", "Cisco Catalyst"}}, true, 7, 60, 0xFFFF},
    };
    for (const Case& c : cases) {
        const Appliance appliance(0, entry(c.changes));
        EXPECT_EQ(appliance.usable(), c.kept) << c.what;
        EXPECT_EQ(appliance.type, c.type) << c.what;
        EXPECT_EQ(appliance.interval, c.interval) << c.what;
        EXPECT_EQ(appliance.segmentID, c.segment) << c.what;
    }
}

TEST(ApplianceConfig, InterfaceFactory)
{
    Appliance owner(0, json::object());
    // Set by hand, because the empty entry names no type. 7 is what "Cisco Catalyst" reads as in
    // the table above, and the four requests expected below belong to that type.
    owner.type = 7;
    const json config = {{"authType", "Disabled"}};
    // The type name is matched without regard to case. The created object lives until the end of
    // the whole expression, so the cast on its raw pointer is valid.
    EXPECT_NE(dynamic_cast<interface::JSONRPC*>(
                  interface::Interface::create(&owner, {{"type", "json-rpc"}, {"config", config}}).get()),
              nullptr);
    const auto rest = interface::Interface::create(&owner, {{"type", "REST-API"}, {"config", config}});
    ASSERT_NE(dynamic_cast<interface::RESTAPI*>(rest.get()), nullptr);
    EXPECT_EQ(static_cast<interface::RESTAPI*>(rest.get())->requestsPerQuery, 4);
    // A name that is not known, a missing config and a config that is no object all give a null
    // pointer rather than an exception, so a caller has to check the result.
    EXPECT_EQ(interface::Interface::create(&owner, {{"type", "REST"}, {"config", config}}), nullptr);
    EXPECT_EQ(interface::Interface::create(&owner, {{"type", "REST-API"}}), nullptr);
    EXPECT_EQ(interface::Interface::create(&owner, {{"type", "REST-API"}, {"config", json::array()}}), nullptr);
}

TEST(ApplianceConfig, WrittenBackSection)
{
    json third = entry({{"address", "10.0.0.3"}, {"https", false}});
    // Replaces the whole config, so the password from entry() is gone. The username stays in to
    // show that "Disabled" keeps it out of the written section.
    third["interface"]["config"] = {{"authType", "Disabled"}, {"username", "u"}, {"https", false}};
    const json section = {{"appliances", {entry(json::object()), entry({{"address", nullptr}}), third}}};
    const Supervisor supervisor(section);
    ASSERT_EQ(supervisor.appliances.size(), 2u);
    // Ids count the kept appliances only: the entry without address in the middle leaves no gap,
    // and the third entry gets id 1.
    EXPECT_EQ(supervisor.appliances[0]->id, 0u);
    EXPECT_EQ(supervisor.appliances[1]->id, 1u);
    const json written = supervisor.toJson(false);
    ASSERT_EQ(written["appliances"].size(), 2u);
    const json& first = written["appliances"][0];
    EXPECT_EQ(first["segmentID"], 65535);
    EXPECT_FALSE(first.contains("id"));
    // No port was configured. The default follows https: 443 here, 80 for the other appliance,
    // which has it switched off.
    EXPECT_EQ(first["interface"]["config"]["port"], 443);
    EXPECT_EQ(first["interface"]["config"]["salt"].get<std::string>().size(), 16u);
    // "secret" has 6 bytes and is padded to one block of 16, written as two hex digits per byte:
    // 32 characters.
    EXPECT_EQ(first["interface"]["config"]["password"].get<std::string>().size(), 32u);
    // Disabled: nothing of the credentials goes back into the file.
    EXPECT_EQ(written["appliances"][1]["interface"],
              json({{"type", "JSON-RPC"}, {"config", {{"https", false}, {"port", 80}, {"authType", "Disabled"}}}}));

    // The written-back section reads the same again, and writes the same text.
    const Supervisor again(written);
    EXPECT_TRUE(again.equals(&supervisor));
    // Equal text also means that the stored salt was used again. A newly drawn one would change
    // both the salt and the encrypted password.
    EXPECT_EQ(again.toJson(false).dump(), written.dump());

    // An "appliances" value that is no array, or a section that is no object, gives an empty list
    // instead of an error.
    for (const json& other : {json({{"appliances", json::object()}}), json({{"appliances", "x"}}), json::array()})
        EXPECT_EQ(Supervisor(other).toJson(false), json({{"appliances", json::array()}}));

    // The same two appliances in another order do not count as equal.
    json swapped = written;
    std::swap(swapped["appliances"][0], swapped["appliances"][1]);
    EXPECT_FALSE(Supervisor(swapped).equals(&supervisor));
    EXPECT_FALSE(supervisor.equals(nullptr));
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Read as unsigned char: a plain char may be negative from 0x80 on, and the shift would then
    // index before the table. 0xA7 gives digits[10] and digits[7], "a7".
    for (const unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    // Takes two digits at a time. Writing the bound as i + 1 < size keeps it from wrapping around
    // for an empty string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The key has 32 characters, the 256 bits that AES-256 needs, and openssl takes it as 64 hex
// digits. It has to be the same key that Login encrypts with, or the comparison below fails.
const std::string keyHex = toHex("qzv7K#mT&Rbw3N!XG$HJn~%Y*h5(d^E)");

TEST(ApplianceConfig, StoredPasswordsMatchOpenssl)
{
    // The lengths cover an empty text, part of a block, exactly one block, one byte less than 64
    // blocks, and a longer text.
    for (const std::size_t length : {0u, 5u, 16u, 1023u, 3000u}) {
        std::string plain;
        // Quotes, dollar sign, backslash and backtick would be changed by a shell on the way. The
        // text is therefore handed to openssl as input, with the arguments as a list.
        for (std::size_t i = 0; i < length; ++i)
            plain.push_back("a'\"$ \\`!~Z9"[i % 11]);
        const interface::Login login(json({{"config", {{"username", "u"}, {"password", plain}}}}));
        json config = json::object();
        login.toJson(config);
        const std::string salt = config["salt"];
        const std::string stored = config["password"];
        ASSERT_EQ(salt.size(), 16u);
        // Padding adds at least one byte, so a full block gains another one: 16 / 16 + 1 = 2
        // blocks, 64 digits. For 1023 bytes it is 63 + 1 = 64 blocks, 2048 digits.
        EXPECT_EQ(stored.size(), (length / 16 + 1) * 32) << length;
        int status = -1;
        // The characters of the salt are themselves the 16 bytes of the initialization vector.
        // They are not hex to be decoded, hence toHex for openssl.
        const std::string ivHex = toHex(salt.substr(0, 16));
        // With -K and -iv openssl derives no key from a passphrase and writes no salt header, so
        // its output can be compared byte for byte.
        const std::string cipher =
            qv2::test::runProgram({"openssl", "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex}, plain, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(toHex(cipher), stored) << length;
        EXPECT_EQ(qv2::test::runProgram({"openssl", "enc", "-d", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex},
                                        fromHex(stored), &status),
                  plain);

        // Read back: same password; written again: the same bytes.
        const interface::Login reread(json({{"config", config}}));
        EXPECT_EQ(reread.password, plain);
        json again = json::object();
        reread.toJson(again);
        EXPECT_EQ(again, config);
    }
}

TEST(ApplianceConfig, UndecryptableStoredPasswords)
{
    const std::string salt = "0123456789abcdef";
    // 19 characters take two blocks, hence 64 digits. The cut cases below are made from this text.
    const std::string stored = interface::Login::encryptPassword("0123456789abcdefXYZ", salt);
    ASSERT_EQ(stored.size(), 64u);
    // The "0x" prefix is accepted but not needed: encryptPassword writes none.
    EXPECT_EQ(interface::Login::decryptPassword("0x" + stored, salt), "0123456789abcdefXYZ");
    struct Case {
        const char* what;
        std::string text;
        std::string salt;
    };
    // Each row breaks one condition: substr(1) leaves 63 digits, substr(0, 48) leaves 24 bytes,
    // which is no multiple of 16, and a salt of 10 characters is too short for the initialization
    // vector.
    const Case cases[] = {
        {"only the prefix", "0x", salt},
        {"odd length", stored.substr(1), salt},
        {"cut block", stored.substr(0, 48), salt},
        {"not hex", "zz" + stored.substr(2), salt},
        {"short salt", stored, "0123456789"},
    };
    // A failure is reported as an empty password, not as an exception.
    for (const Case& c : cases)
        EXPECT_EQ(interface::Login::decryptPassword(c.text, c.salt), "") << c.what;

    // An empty salt takes the text as the plain password and draws a salt.
    const interface::Login plain(json({{"config", {{"password", stored}, {"salt", ""}}}}));
    EXPECT_EQ(plain.password, stored);
    EXPECT_EQ(plain.salt.size(), 16u);
}

} // namespace appliance_config_test
