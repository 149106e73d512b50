/*
 * Checks the text, JSON and arithmetic conversions of the PTP value types, mostly by running
 * tables of inputs against expected results, and the terminology map that the port state names
 * pass through. The map is shared by the whole process, so a test that changes it calls
 * resetTerminology() before and after. The last test sets nothing up and relies on the default
 * wording being in place. Small wrappers at the top adapt typed functions to the 32-bit values of
 * the name tables.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/Quorvane.h"
#include "core/Terminology.h"
#include "foundation/Memory.h"
#include "model/PtpTypes.h"
#include "support/VocabularyCheck.h"

using namespace qv2;
using qv2::test::checkNames;

namespace {

// Bytes 3 and 4 are FF FE, as in an EUI-64 made from a 48-bit MAC address. gm1 sorts before gm2 by
// the first byte, 0x00 against 0xEC; compared as signed bytes, 0xEC would be negative and the
// order would turn round.
const ClockIdentity gm1 = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x4A, 0x5C, 0x10};
const ClockIdentity gm2 = {0xEC, 0x46, 0x70, 0xFF, 0xFE, 0x00, 0x00, 0x01};

ClockQuality quality(std::uint8_t clockAccuracy, std::uint16_t clockVariance)
{
    // Positional: valid, priority1, clockClass, accuracy, variance, priority2, identity. Both
    // priorities are 128, so swapping them here would go unnoticed.
    return ClockQuality{1, 128, 6, clockAccuracy, clockVariance, 128, gm1};
}

const char* messageRate(std::int32_t n) { return messageRateText(static_cast<std::int8_t>(n)); }
// The cast turns -1 into 0xFFFFFFFF, so a -1 in the tables tests the largest unsigned value.
const char* delayMechanism(std::int32_t v) { return delayMechanismName(static_cast<std::uint32_t>(v)); }
const char* timestampMechanism(std::int32_t v) { return timestampMechanismName(static_cast<std::uint32_t>(v)); }

} // namespace

TEST(PtpTypes, ClockIdentities)
{
    EXPECT_EQ(clockIdentityToString(gm1), "001b21fffe4a5c10");
    EXPECT_EQ(clockIdentityToString(ClockIdentity{}), "0000000000000000");
    EXPECT_EQ(clockIdentityToString(ClockIdentity{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "ffffffffffffffff");

    EXPECT_TRUE(isClockIdentityEmpty(ClockIdentity{}));
    // An all-zero MAC address widened with the FF FE filler still counts as empty.
    EXPECT_TRUE(isClockIdentityEmpty(ClockIdentity{0, 0, 0, 0xFF, 0xFE, 0, 0, 0}));
    // Bytes 3 and 4, the filler, are left out; each of the other six must make the identity
    // non-empty by itself.
    for (std::size_t byte : {0u, 1u, 2u, 5u, 6u, 7u}) {
        ClockIdentity identity{};
        identity[byte] = 1;
        EXPECT_FALSE(isClockIdentityEmpty(identity)) << byte;
    }
    // Byte-wise unsigned order, first byte most significant.
    EXPECT_LT(gm1, gm2);
    // The first differing byte decides: byte 6 is 0 against 1, so the 0xFF after it does not
    // matter.
    EXPECT_LT((ClockIdentity{0, 0, 0, 0, 0, 0, 0, 0xFF}), (ClockIdentity{0, 0, 0, 0, 0, 0, 1, 0}));
}

TEST(PtpTypes, PortIdentityTexts)
{
    // Port 0xFFFF prints the clock identity alone and 0xFFFE prints a question mark. Other
    // numbers, 0 included, are padded to five digits.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0xFFFF, "001b21fffe4a5c10"},       {0xFFFE, "001b21fffe4a5c10:?"},
        {7, "001b21fffe4a5c10:00007"},      {1, "001b21fffe4a5c10:00001"},
        {65533, "001b21fffe4a5c10:65533"}, {0, "001b21fffe4a5c10:00000"},
    };
    for (const auto& [port, text] : cases)
        EXPECT_EQ(portIdentityToString(PortIdentity{gm1, port}), text) << port;

    // The preprocessor splits macro arguments at commas inside braces but not inside parentheses,
    // hence the parentheses around both values.
    EXPECT_EQ(PortIdentity({gm1, 7}).toJson(),
              (nlohmann::json{{"value", "001b21fffe4a5c10:00007"}, {"clockID", "001b21fffe4a5c10"}, {"portID", 7}}));
    EXPECT_EQ(PortIdentity({gm1, 0xFFFF}).toJson()["value"], "001b21fffe4a5c10");
}

TEST(PtpTypes, ClockQualityJson)
{
    // An invalid quality gives only the valid key, so readers must not expect the others.
    EXPECT_EQ(ClockQuality{}.toJson(), (nlohmann::json{{"valid", false}}));
    // The accuracy appears three ways: 0x21 as the number 33, as its text, and as both together.
    const auto expected = nlohmann::json::parse(R"json({
        "valid": true, "priority1": 128, "clockClass": 6, "clockAccuracy": "within 100 ns (0x21)",
        "clockAccuracyValue": 33, "clockAccuracyText": "within 100 ns", "clockVariance": 20061,
        "priority2": 128, "clockID": "001b21fffe4a5c10"})json");
    EXPECT_EQ(quality(0x21, 20061).toJson(), expected);

    // field() answers whatever valid says.
    ClockQuality unknown = quality(0xFE, 0xFFFF);
    unknown.valid = 0;
    EXPECT_EQ(unknown.field("clockAccuracy"), "Unknown (0xfe)");
    EXPECT_EQ(unknown.field("clockVariance"), 65535);
    EXPECT_EQ(unknown.field("valid"), false);
    // A name that is not one of the JSON keys yields null instead of an exception.
    EXPECT_TRUE(unknown.field("offsetScaledLogVariance").is_null());
}

TEST(PtpTypes, ClockQualityChangeTexts)
{
    ClockQuality invalid;
    ClockQuality otherGm = quality(0x21, 20061);
    otherGm.grandmasterIdentity = gm2;
    otherGm.priority1 = 127;
    ClockQuality classChange = quality(0x21, 20061);
    classChange.clockClass = 248;
    // The full text serves two cases: nothing valid to compare with, and no difference between the
    // two sides.
    const std::string full = "P1: 128, CC: 6, CA: 0x21, CV: 20061, P2: 128, ID: 001b21fffe4a5c10";
    // Each row gives the later quality first, while the text reads before->after: 0x22 listed
    // ahead of 0x21 becomes "0x21->0x22". Fields that did not change are left out.
    const struct {
        ClockQuality after, before;
        std::string text;
    } cases[] = {
        {invalid, quality(0x21, 20061), "Invalid"},
        {quality(0x21, 20061), invalid, full},
        {quality(0x21, 20061), quality(0x21, 20061), full},
        {quality(0x22, 17000), quality(0x21, 20061), "CA: 0x21->0x22, CV: 20061->17000"},
        {quality(0x21, 17000), quality(0x21, 20061), "CV: 20061->17000"},
        {classChange, quality(0x21, 20061), "CC: 6->248"},
        {otherGm, quality(0x21, 20061), "P1: 128->127, ID: 001b21fffe4a5c10->ec4670fffe000001"},
        {quality(0x0A, 0), quality(0xFE, 0), "CA: 0xfe->0x0a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clockQualityChangeText(c.after, c.before), c.text);
}

TEST(PtpTypes, TimeValues)
{
    // Nanoseconds are padded to nine digits, so 5 becomes .000000005.
    EXPECT_EQ(timeValueText(0, 0), "1970-01-01T00:00:00.000000000");
    EXPECT_EQ(timeValueText(1700000000, 5), "2023-11-14T22:13:20.000000005");
    EXPECT_EQ(timeValueToJson(1, 999999999),
              (nlohmann::json{{"value", "1970-01-01T00:00:01.999999999"}, {"seconds", 1}, {"nanoseconds", 999999999}}));
    // 48-bit seconds stay on the calendar; what it cannot hold falls back to the number.
    EXPECT_EQ(timeValueText(0xFFFFFFFFFFFFULL, 0).substr(0, 8), "8921556-");
    EXPECT_EQ(timeValueText(UINT64_MAX, 1), "18446744073709551615.000000001");
}

TEST(PtpTypes, TimeIntervalConversions)
{
    // A TimeInterval counts 1/65536 ns, and the conversion truncates toward zero: 98304 is 1.5 ns
    // and gives 1, -98304 gives -1. An arithmetic right shift would round down instead, giving -2
    // there and -1 for an interval of -1.
    const std::pair<TimeInterval, std::int64_t> toNanoseconds[] = {
        {0, 0}, {98304, 1}, {-98304, -1}, {-65536, -1}, {-1, 0}, {-65535, 0}, {-65537, -1},
        {65535, 0}, {65536, 1}, {INT64_MAX, INT64_MAX / 65536}, {INT64_MIN, -(INT64_C(1) << 47)},
        {INT64_MIN + 1, -(INT64_C(1) << 47) + 1},
    };
    for (const auto& [interval, nanoseconds] : toNanoseconds)
        EXPECT_EQ(timeIntervalToNanoseconds(interval), nanoseconds) << interval;

    // The largest whole nanosecond count that fits. One more, times 65536, is 2^63 and saturates
    // to INT64_MAX. The negative side reaches one further: -limit - 1 is exactly INT64_MIN, and
    // only values below that saturate.
    const std::int64_t limit = INT64_MAX / 65536;
    const std::pair<std::int64_t, TimeInterval> fromNanoseconds[] = {
        {0, 0}, {1, 65536}, {-1, -65536}, {limit, limit * 65536}, {limit + 1, INT64_MAX},
        {-limit - 1, INT64_MIN}, {-limit - 2, INT64_MIN}, {INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN},
    };
    for (const auto& [nanoseconds, interval] : fromNanoseconds)
        EXPECT_EQ(nanosecondsToTimeInterval(nanoseconds), interval) << nanoseconds;
}

TEST(PtpTypes, IntervalTexts)
{
    // The unit changes at each factor of 1000 and decimals are cut, not rounded: 999999999 stays
    // "999.999 ms" rather than becoming 1000.000. INT64_MAX stands for no value and prints a dash.
    // INT64_MIN has no positive counterpart in 64 bits, so its sign cannot simply be flipped.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 ns"},
        {250, "250 ns"},
        {-250, "-250 ns"},
        {999, "999 ns"},
        {1000, "1.000 us"},
        {-1500, "-1.500 us"},
        {999999, "999.999 us"},
        {1000000, "1.000 ms"},
        {12005000, "12.005 ms"},
        {-12005999, "-12.005 ms"},
        {999999999, "999.999 ms"},
        {1000000000, "1.000 s"},
        {1250000000, "1.250 s"},
        {-2000000000, "-2.000 s"},
        {INT64_MAX, "-"},
        {INT64_MAX - 1, "9223372036.854 s"},
        {INT64_MIN, "-9223372036.854 s"},
        {INT64_MIN + 1, "-9223372036.854 s"},
    };
    for (const auto& [nanoseconds, text] : cases)
        EXPECT_EQ(intervalText(nanoseconds), text) << nanoseconds;
}

TEST(PtpTypes, PortStateDisplayNames)
{
    resetTerminology();
    // The first list pairs values with names, here in the default terminology; the second holds
    // values outside the range, which give "Invalid". -1 is a state of its own, so the range ends
    // below it at -2.
    checkNames(portStateDisplayName,
                     {{-1, "Not Evaluated"}, {0, "Unknown"}, {1, "Initializing"}, {2, "Faulty"},
                      {3, "Disabled"}, {4, "Listening"}, {5, "Pre-timeTransmitter"},
                      {6, "timeTransmitter"}, {7, "Passive"}, {8, "Uncalibrated"},
                      {9, "timeReceiver"}, {10, "Monitor"}, {11, "Client"}, {12, "Server"},
                      {13, "Client & Server"}, {14, "Enabled"}},
                     {15, -2, INT32_MIN, INT32_MAX}, "Invalid");

    terminologyMap.clear();
    // With no entry in the map the built-in word shows through.
    EXPECT_STREQ(portStateDisplayName(PortState::master), "Master");
    terminologyMap.insert("Not Evaluated", "n/e");
    EXPECT_STREQ(portStateDisplayName(PortState::notEvaluated), "n/e");
    // Later tests expect the default words.
    resetTerminology();
}

TEST(PtpTypes, MechanismsAndRates)
{
    checkNames(delayMechanism, {{1, "E2E"}, {2, "P2P"}, {0xFE, "Disabled"}},
                     {0, 3, 0xFF, -1}, "Unknown");
    checkNames(timestampMechanism, {{1, "One-Step"}, {2, "Two-Step"}},
                     {0, 3, -1}, "Unknown");
    // The number is a base-2 logarithm of the interval in seconds: -7 means 2^7 = 128 messages a
    // second, 3 means one every 8 s. Beyond -7 to 7 there is no text.
    checkNames(messageRate,
                     {{-7, "128/s"}, {-6, "64/s"}, {-5, "32/s"}, {-4, "16/s"}, {-3, "8/s"},
                      {-2, "4/s"}, {-1, "2/s"}, {0, "1/s"}, {1, "1/2s"}, {2, "1/4s"}, {3, "1/8s"},
                      {4, "1/16s"}, {5, "1/32s"}, {6, "1/64s"}, {7, "1/128s"}},
                     {-8, 8, 127, -128}, "n/a");
}

TEST(Terminology, MapRules)
{
    resetTerminology();
    EXPECT_EQ(terminologyMap.entries(), (std::map<std::string, std::string>{
        {"Master", "timeTransmitter"}, {"Pre-Master", "Pre-timeTransmitter"}, {"Slave", "timeReceiver"}}));

    // A text handed out stays readable after the map is emptied and refilled.
    const char* before = terminologyText("Slave");
    terminologyMap.clear();
    EXPECT_EQ(terminologyMap.size(), 0u);
    EXPECT_TRUE(terminologyMap.insert("Slave", "Client"));
    EXPECT_FALSE(terminologyMap.insert("Slave", "Follower")); // the first entry wins
    EXPECT_STREQ(terminologyText("Slave"), "Client");
    EXPECT_STREQ(before, "timeReceiver");
    // Keys are case-sensitive, and a missing one gives a null pointer.
    EXPECT_EQ(terminologyMap.find("slave"), nullptr);

    resetTerminology();
    EXPECT_STREQ(terminologyText("Slave"), "timeReceiver");
}

TEST(Terminology, ReadUnderTheDataLock)
{
    // The lookups take the service's recursive data lock; a holder may call them.
    auto* service = new Quorvane(0, 0);
    {
        // The inner block releases the lock before the service it belongs to is deleted. With a
        // mutex that is not recursive, the lookups below would lock it a second time on the same
        // thread.
        auto lock = lockData();
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_STREQ(portStateDisplayName(PortState::slave), "timeReceiver");
        EXPECT_STREQ(portStateText(PortState::preMaster), "Pre-timeTransmitter");
    }
    delete service;
}
