// The response frame and its small rules: interface names, completeness, JSON counts,
// look-ups, accuracy and rate conversions, typed reads and the bounded parse.
#include <gtest/gtest.h>

#include <limits>

#include "supervision/Appliance.h"
#include "supervision/JsonRead.h"
#include "supervision/SupervisionResponse.h"

namespace response_rules_test {

using namespace qv2;
using namespace qv2::supervision;
using nlohmann::json;

// Checks the small rules of the response records with tables of inputs and expected results,
// without any appliance or network. The helper here builds clocks whose identity depends on one
// byte, so two calls with the same byte give equal identities whatever their port count; its ports
// are numbered from 1 and carry state 9, the code that "slave" maps to further down. The tests
// then go from names to port configs, from clocks to completeness, counts and look-ups, and from
// text or JSON to numbers. Much of the weight lies on bad input: a failed conversion gives a fixed
// fallback value, and a failed typed read leaves its target alone.
SupervisedClock clockWith(std::uint8_t first, int ports)
{
    SupervisedClock clock;
    clock.localQuality.grandmasterIdentity = {first, 1, 2, 0xFF, 0xFE, 3, 4, 5};
    for (int i = 0; i < ports; ++i) {
        SupervisedPort port;
        port.portNumber = static_cast<std::uint16_t>(i + 1);
        port.portState = 9;
        clock.ports.push_back(port);
    }
    return clock;
}

TEST(ResponseRules, PortConfigNames)
{
    struct Case {
        std::int32_t type;
        const char* name;
        std::int32_t slot, module, port, subport;
        std::uint16_t index;
    };
    // For types 0 and 1 the index packs the module above bit 12, the subport into bits 8 to 11 and
    // the port into the low byte. "Ethernet1/2/3" gives 1 << 12 | 3 << 8 | 2 = 0x1302, and
    // 15/255/15 fills all 16 bits. A part that was read stays set even when the index is refused,
    // as port 1 does in "Ethernet1/-1". Types 2 and 3 put the first number into the slot and have
    // index 0, and a type 6 name leaves every number at its default.
    const Case cases[] = {
        {1, "Ethernet5", -1, 0, 5, 0, 5},
        {1, "Ethernet3/1", -1, 0, 3, 1, 0x103},
        {0, "Ethernet1/2/3", -1, 1, 2, 3, 0x1302},
        {1, "Management1", -1, -1, -1, -1, 0},
        // Names whose numbers cannot all be read, or are negative, have no index.
        {1, "Ethernet", -1, 0, -1, 0, 0},
        {1, "EthernetX", -1, 0, -1, 0, 0},
        {1, "Ethernet1/-1", -1, 0, 1, -1, 0},
        {0, "Ethernet99999999999", -1, 0, -1, 0, 0},
        {1, "Ethernet15/255/15", -1, 15, 255, 15, 0xFFFF},
        {3, "Eth1/99999999999", -1, -1, -1, -1, 0},
        {3, "Eth1/5", 1, -1, 5, -1, 0},
        {2, "Eth1/5/2", 1, -1, 5, 2, 0},
        {3, "Eth1", -1, -1, -1, -1, 0},
        {6, "Eth1/5", -1, -1, -1, -1, 0},
    };
    const SupervisedClock clock = clockWith(7, 1);
    for (const Case& c : cases) {
        const PortConfig config(c.type, clock, c.name);
        EXPECT_EQ(config.slot, c.slot) << c.name;
        EXPECT_EQ(config.module, c.module) << c.name;
        EXPECT_EQ(config.port, c.port) << c.name;
        EXPECT_EQ(config.subport, c.subport) << c.name;
        EXPECT_EQ(config.interfaceIndex, c.index) << c.name;
        EXPECT_EQ(config.clockID, clock.clockIdentity());
    }
    std::vector<PortConfig> a = {PortConfig(1, clock, "Ethernet5")};
    std::vector<PortConfig> b = a;
    // Two lists count as the same even when clock identity and interface index differ; a different
    // subport or a different length makes them unequal.
    b[0].clockID = {};
    b[0].interfaceIndex = 9;
    EXPECT_TRUE(samePortConfigs(a, b));
    b[0].subport = 4;
    EXPECT_FALSE(samePortConfigs(a, b));
    EXPECT_FALSE(samePortConfigs(a, {}));
}

TEST(ResponseRules, CompletenessJsonAndLookups)
{
    Appliance owner(0, json::object());
    owner.type = 1;
    // Each shape gets a fresh response, so clocks left from an earlier parse cannot hide a
    // failure. Null, empty and unrecognised data must all end as "no clocks, not complete" and not
    // as an exception.
    for (const json& data : {json(), json::object(), json::array(), json({{"a", 1}})}) {
        SupervisionResponse response;
        response.owner = &owner;
        response.data = data;
        response.parse();
        EXPECT_TRUE(response.clocks.empty());
        EXPECT_FALSE(response.isComplete());
    }
    // Without an owner there is no appliance type to choose a parser by. No expectation follows,
    // so the check is that the call returns normally.
    SupervisionResponse nullOwner;
    nullOwner.data = {{"a", 1}};
    nullOwner.parse();

    SupervisionResponse response;
    // The device count is the number of clocks and the instance count the sum of their ports, here
    // 3 + 4 = 7.
    response.clocks = {clockWith(1, 3), clockWith(2, 4)};
    EXPECT_TRUE(response.isComplete());
    const json shown = response.toJson();
    EXPECT_EQ(shown["countDevices"], 2);
    EXPECT_EQ(shown["countInstances"], 7);
    EXPECT_EQ(shown["requests"], json::array());
    response.clocks.push_back(clockWith(0, 1));
    // Bytes 3 and 4 of an identity do not count, so this one is empty although they are 0xFF. A
    // single invalid clock is enough to make the whole response incomplete.
    response.clocks.back().localQuality.grandmasterIdentity = {0, 0, 0, 0xFF, 0xFF, 0, 0, 0};
    EXPECT_FALSE(response.clocks.back().isValid());
    EXPECT_FALSE(response.isComplete());
    response.clocks.pop_back();
    // A valid identity without ports also makes the response incomplete. The clock stays in the
    // list and repeats the first clock's identity, so the look-up below also shows that the first
    // match is returned.
    response.clocks.push_back(clockWith(1, 0));
    EXPECT_FALSE(response.isComplete());

    EXPECT_EQ(response.findClock(clockWith(1, 0).clockIdentity()), &response.clocks[0]);
    EXPECT_EQ(response.findClock(clockWith(9, 0).clockIdentity()), nullptr);
    EXPECT_EQ(SupervisionResponse().findClock({}), nullptr);
    // Ports are found by number and not by position: number 4 sits at position 3.
    EXPECT_EQ(response.clocks[1].findPort(4), &response.clocks[1].ports[3]);
    EXPECT_EQ(response.clocks[1].findPort(5), nullptr);
    // Both configs get index 0x103 although their clocks differ. The look-up takes just the index,
    // so the earlier entry wins.
    response.portConfigs = {PortConfig(1, response.clocks[0], "Ethernet3/1"),
                            PortConfig(1, response.clocks[1], "Ethernet3/1")};
    EXPECT_EQ(response.findPortConfig(0x103), &response.portConfigs[0]);
    EXPECT_EQ(response.findPortConfig(0x104), nullptr);

    std::uint8_t bytes[8];
    storeBigEndian64(bytes, 0x0123456789ABCDEFull);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[7], 0xEF);
    EXPECT_EQ(portStateFromName("slave"), 9);
    EXPECT_EQ(portStateFromName("bogus"), -1);
}

TEST(ResponseRules, Conversions)
{
    // Text around the known part is tolerated, as the prefix and the "-x" in the 250 us row show.
    // "greater-than-10-s" contains "10-s" and must still give 49, not 48. "2-5-ns" writes 2.5 ns
    // with a hyphen for the point, and text without a match gives 253.
    const std::pair<const char*, int> yang[] = {
        {"greater-than-10-s", 49}, {"10-s", 48}, {"1-s", 47}, {"accuracy-within-250-us-x", 40},
        {"2-5-ns", 30}, {"", 253}, {"100-ns", 33}, {"1-ps", 23}};
    for (const auto& [text, code] : yang)
        EXPECT_EQ(clockAccuracyFromYang(text), code) << text;
    // Unlike the table above, this spelling must match exactly: a trailing space or a capital
    // letter gives 253.
    const std::pair<const char*, int> lessThan[] = {
        {"less-than-2.5ns", 30}, {"less-than-1ps ", 253}, {"Less-than-1ps", 253}, {"less-than-10s", 48}, {"", 253}};
    for (const auto& [text, code] : lessThan)
        EXPECT_EQ(clockAccuracyFromLessThan(text), code) << text;
    const std::pair<const char*, int> symbol[] = {{"< 1s", 47}, {"< 1 s", 253}, {"more than 10 s", 49}, {"", 253}};
    for (const auto& [text, code] : symbol)
        EXPECT_EQ(clockAccuracyFromSymbol(text), code) << text;
    // The result is the base-2 logarithm of the ratio, cut towards zero: 1/3 is about -1.58 and
    // gives -1, 3/1 is about 1.58 and gives 1. Text after the second number is ignored. A missing
    // part, zero, a negative number, infinity or NaN gives -8, which is also the default of a
    // port's interval fields.
    const std::pair<const char*, int> rates[] = {
        {"1/8", -3}, {"1/1", 0}, {"2/1", 1}, {"1/16", -4}, {"1/3", -1}, {"3/1", 1}, {"1/8 s", -3},
        {"8", -8}, {"8/", -8}, {"1/0", -8}, {"inf/1", -8}, {"0/1", -8}, {"-1/2", -8}, {"nan/1", -8}, {"x/2", -8}};
    for (const auto& [text, interval] : rates)
        EXPECT_EQ(logIntervalFromRate(text), interval) << text;
}

TEST(ResponseRules, TypedReadsAndBoundedParse)
{
    const json object = {{"t", "x"}, {"f", true}, {"u", 5}, {"n", -3}, {"d", 1.5}, {"big", 18446744073709551615ull}};
    std::string text = "keep";
    bool flag = false;
    std::uint64_t u = 7;
    std::int64_t i = 7;
    double d = 0;
    // A read of the wrong type returns false and leaves the target as it was, so a caller can
    // preset a default.
    EXPECT_FALSE(readText(object, "f", text));
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(readText(object, "t", text));
    EXPECT_TRUE(readFlag(object, "f", flag));
    EXPECT_FALSE(readFlag(object, "u", flag));
    EXPECT_TRUE(readUnsigned(object, "u", u));
    EXPECT_FALSE(readUnsigned(object, "n", u));
    EXPECT_FALSE(readUnsigned(object, "d", u));
    // Still the 5 from the first read: the negative and the fractional value were both refused
    // without a write.
    EXPECT_EQ(u, 5u);
    EXPECT_TRUE(readInteger(object, "n", i));
    EXPECT_EQ(i, -3);
    // The value is above the signed 64-bit range, yet the read succeeds; a number that is too
    // large is not treated as a missing one.
    EXPECT_TRUE(readInteger(object, "big", i));
    EXPECT_FALSE(readInteger(object, "d", i));
    EXPECT_TRUE(readNumber(object, "d", d));
    EXPECT_FALSE(readText(json::array(), "t", text));
    EXPECT_FALSE(readNumber(object, "missing", d));

    // Narrow fields saturate; unsigned ones take no negative number.
    const json wide = {{"u300", 300}, {"minus", -300}, {"max", 9223372036854775807ll}, {"big", 18446744073709551615ull}};
    std::uint8_t u8 = 9;
    std::int8_t i8 = 9;
    std::int16_t i16 = 9;
    EXPECT_TRUE(readUnsignedAs(wide, "u300", u8));
    EXPECT_EQ(u8, 255);
    EXPECT_FALSE(readUnsignedAs(wide, "minus", u8));
    // This 255 is left from the saturated 300, because the refused negative number wrote nothing.
    EXPECT_EQ(u8, 255);
    EXPECT_TRUE(readIntegerAs(wide, "minus", i8));
    EXPECT_EQ(i8, -128);
    EXPECT_TRUE(readIntegerAs(wide, "big", i8));
    EXPECT_EQ(i8, 127);
    EXPECT_TRUE(readIntegerAs(wide, "max", i16));
    EXPECT_EQ(i16, 32767);
    // The signed reader accepts an unsigned target and clamps -300 to 0, where the unsigned reader
    // above refuses the same value.
    EXPECT_TRUE(readIntegerAs(wide, "minus", u8));
    EXPECT_EQ(u8, 0);

    // Scaled nanoseconds saturate at the signed 64-bit limits.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    // Scaling multiplies by 65536: -12 * 65536 = -786432.
    EXPECT_EQ(scaleNanoseconds(-12), -786432);
    // This is the largest input that fits: (2^47 - 1) * 2^16 = 2^63 - 65536, which is the upper
    // limit minus 65535. One more would reach 2^63 and has to saturate.
    EXPECT_EQ(scaleNanoseconds((std::int64_t{1} << 47) - 1), top - 65535);
    EXPECT_EQ(scaleNanoseconds(std::int64_t{1} << 47), top);
    // The negative side reaches its limit exactly, since -2^47 * 2^16 = -2^63; the next lower
    // input is the first to be clamped.
    EXPECT_EQ(scaleNanoseconds(-(std::int64_t{1} << 47)), bottom);
    EXPECT_EQ(scaleNanoseconds(-(std::int64_t{1} << 47) - 1), bottom);
    std::int64_t scaled = 0;
    EXPECT_TRUE(readScaledNanoseconds(wide, "max", scaled));
    EXPECT_EQ(scaled, top);
    EXPECT_TRUE(readScaledNanoseconds(wide, "big", scaled));
    EXPECT_EQ(scaled, top);
    EXPECT_FALSE(readScaledNanoseconds(object, "d", scaled));
    EXPECT_EQ(scaledNanosecondsFromText("-12"), -786432);
    // Text beyond 64 bits saturates by its sign, while text without a leading number gives 0.
    EXPECT_EQ(scaledNanosecondsFromText("-99999999999999999999999"), bottom);
    EXPECT_EQ(scaledNanosecondsFromText("9223372036854775807"), top);
    EXPECT_EQ(scaledNanosecondsFromText("ns"), 0);

    json out;
    // Exactly 64 levels are accepted with a limit of 64; one more pair of brackets is refused.
    const std::string deep64 = std::string(64, '[') + std::string(64, ']');
    EXPECT_TRUE(parseBoundedJson(deep64, out, 64));
    EXPECT_FALSE(parseBoundedJson("[" + deep64 + "]", out, 64));
    // The limit has to take effect while the text is being read, before nesting this deep can use
    // up the stack.
    EXPECT_FALSE(parseBoundedJson(std::string(200000, '[') + std::string(200000, ']'), out, 64));
    // The first parse had stored an array here, so a refused text also clears the earlier result
    // to null.
    EXPECT_TRUE(out.is_null());
    // Brackets inside a string do not count towards the depth, and the escaped quote does not end
    // the string. The real depth is 1, although seven brackets follow the key.
    EXPECT_TRUE(parseBoundedJson(R"({"a":"[[[[\"[[["})", out, 2));
    EXPECT_FALSE(parseBoundedJson(R"({"a":)", out, 64));
    EXPECT_FALSE(parseBoundedJson("<html></html>", out, 64));
}

} // namespace response_rules_test
