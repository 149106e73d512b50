/*
 * Checks the conversions between configuration words and their numbers in both directions, and the
 * readers of address text. Each vocabulary test passes checkVocabulary the two conversion
 * functions, the number and name pairs, numbers that have no name, the fallback name, a flag, the
 * fallback number, and further texts with the number each must give. The flag is true just for the
 * vocabularies whose further texts are accepted in another letter case. The address test instead
 * runs its own table and compares the IP results with inet_pton.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "core/ConfigVocabulary.h"
#include "support/VocabularyCheck.h"

using namespace qv2;
using qv2::test::checkVocabulary;

// Here -1 has a name of its own, "invalid", while other numbers outside the table give "unknown".
// Reading cannot tell the two apart: "InVaLiD" and the misspelt "aes256" both give -1.
TEST(ConfigVocabulary, EncryptionTypes)
{
    checkVocabulary({encryptionName, encryptionFromName,
                     {{-1, "invalid"}, {0, "none"}, {1, "aes-256"}},
                     {2, -2, INT32_MIN}, "unknown", true, -1,
                     {{"AES-256", 1}, {"NONE", 0}, {"InVaLiD", -1}, {"aes256", -1}}});
}

// Names start at 2, and the number for an unreadable name is 1, not -1 or 0. "SHA3" therefore
// gives 1, and 1 in turn is written as "invalid".
TEST(ConfigVocabulary, SnmpAuthProtocols)
{
    checkVocabulary({hashAlgorithmName, hashAlgorithmFromName,
                     {{2, "MD5"}, {3, "SHA1"}, {4, "SHA224"}, {5, "SHA256"}, {6, "SHA384"}, {7, "SHA512"}},
                     {1, 0, 8, -1}, "invalid", true, 1,
                     {{"sha256", 5}, {"SHA3", 1}, {"invalid", 1}}});
}

// Letter case counts here, so "GT" is refused although "gt" is 0, and the symbol ">" is no
// substitute for the word.
TEST(ConfigVocabulary, ConditionOperators)
{
    checkVocabulary({operatorName, operatorFromName,
                     {{0, "gt"}, {1, "lt"}, {2, "ge"}, {3, "le"}, {4, "eq"}, {5, "ne"}},
                     {-1, 6}, "invalid", false, -1, {{"GT", -1}, {"invalid", -1}, {">", -1}}});
}

// The fallback name does not read back as a severity: "Invalid" gives -1, just as "eleven" does.
TEST(ConfigVocabulary, EventSeverities)
{
    checkVocabulary({severityName, severityFromName,
                     {{0, "Error"}, {1, "Warning"}, {2, "Info"}, {3, "Debug"}, {4, "Trace"}},
                     {-1, 5, INT32_MAX}, "Invalid", true, -1,
                     {{"warning", 1}, {"TRACE", 4}, {"Invalid", -1}, {"eleven", -1}}});
}

TEST(ConfigVocabulary, EventKinds)
{
    checkVocabulary({eventTypeName, eventTypeFromName,
                     {{0, "testEvent"}, {1, "captureStarted"}, {2, "captureStopped"},
                      {3, "scopeDetected"}, {4, "deviceDetected"}, {5, "portDetected"},
                      {6, "instanceDetected"}, {7, "grandmasterChangeover"}, {8, "portStateChanged"},
                      {9, "localQualityChanged"}, {10, "grandmasterQualityChanged"},
                      {11, "customAlarmTriggered"}, {12, "customAlarmCleared"},
                      {13, "uncontinuousSequenceID"}, {14, "metricThresholdExceeded"},
                      {15, "metricNormalized"}},
                     {-1, 16}, "invalid", false, -1, {{"TestEvent", -1}, {"invalid", -1}}});
}

// The fallback number is 10, one past the last metric, so a caller that tests for a negative
// result would take an unknown name for a metric.
TEST(ConfigVocabulary, Metrics)
{
    checkVocabulary({metricName, metricFromName,
                     {{0, "reportedOffset"}, {1, "reportedOffsetDelta"}, {2, "reportedDelay"},
                      {3, "reportedDelayDelta"}, {4, "measuredOffset"}, {5, "measuredOffsetDelta"},
                      {6, "measuredDelay"}, {7, "measuredDelayDelta"}, {8, "cto"}, {9, "ctoDelta"}},
                     {10, -1, 11}, "Invalid", false, 10, {{"CTO", 10}, {"Invalid", 10}}});
}

// A name must match whole: "Arista" begins two entries and still gives -1.
TEST(ConfigVocabulary, ApplianceTypes)
{
    checkVocabulary({applianceTypeName, applianceTypeFromName,
                     {{0, "Arista EOS Legacy"}, {1, "Arista EOS"}, {2, "Cisco Nexus Legacy"},
                      {3, "Cisco Nexus"}, {4, "Luminex GigaCore Gen2"}, {5, "Zelmar KORVEX"},
                      {6, "Zelmar veloBrix"}, {7, "Cisco Catalyst"}},
                     {-1, 8}, "invalid", true, -1,
                     {{"arista eos", 1}, {"ZELMAR VELOBRIX", 6}, {"Arista", -1}}});
}

// The numbers have gaps, so the unnamed ones are picked next to the named ones: 0x0002 follows
// clock_desc, while 0x1FFF and 0x2005 lie on either side of the 0x2000 group. Not even a trailing
// space is forgiven, as "port_ds " gives 0.
TEST(ConfigVocabulary, ManagementIds)
{
    checkVocabulary({managementIdKey, managementIdFromName,
                     {{0x0001, "clock_desc"}, {0x2000, "default_ds"}, {0x2001, "current_ds"},
                      {0x2002, "parent_ds"}, {0x2003, "time_prop_ds"}, {0x2004, "port_ds"}},
                     {0, 0x0002, 0x1FFF, 0x2005, 0xC000, -1}, "unknown", false, 0,
                     {{"port_ds ", 0}, {"PORT_DS", 0}, {"unknown", 0}}});
    // The same entry in decimal: 0x2004 is 2 * 4096 + 4.
    EXPECT_EQ(managementIdFromName("port_ds"), 8196);
}

TEST(ConfigVocabulary, Addresses)
{
    // Expected family: AF_PACKET, or the family inet_pton reads the text as, or 0.
    const std::pair<const char*, int> cases[] = {
        {"00:1b:19:00:00:01", AF_PACKET},
        {"0:1B:19:0:0:1", AF_PACKET},
        {"AA:bb:Cc:dD:ee:ff", AF_PACKET},
        {"aa:bb:cc:dd:ee:ffJUNK", 0},
        {"aa:bb:cc:dd:ee", 0},
        {"aa:bb:cc:dd:ee:ff:", 0},
        {"aa:bb:cc:dd:ee:fff", 0},
        {"aa:bb::dd:ee:ff", AF_INET6},
        {" aa:bb:cc:dd:ee:ff", 0},
        {"+a:bb:cc:dd:ee:ff", 0},
        {"00-1b-19-00-00-01", 0},
        {"10:20:30:40:50:60::1", AF_INET6},
        {"192.168.1.1", AF_INET},
        {"0.0.0.0", AF_INET},
        {"255.255.255.255", AF_INET},
        {"256.1.1.1", 0},
        {"192.168.1", 0},
        {"192.168.1.1 ", 0},
        {"fe80::1", AF_INET6},
        {"::", AF_INET6},
        {"::ffff:192.0.2.1", AF_INET6},
        {"2001:db8:0:0:0:0:0:1", AF_INET6},
        {"fe80::1%eth0", 0},
        {"fe80::1%1", 0},
        {"[fe80::1]", 0},
        {"localhost", 0},
        {"ptp.example.com", 0},
        {"", 0},
        {"junk", 0},
    };
    for (const auto& [text, family] : cases) {
        SCOPED_TRACE(text);
        AddressRecord record;
        // Filling the record with a pattern exposes every byte a reader leaves unset; a record
        // that began as zeros would hide it.
        std::memset(static_cast<void*>(&record), 0xAB, sizeof record);
        EXPECT_EQ(isValidAddress(text, record), family != 0);
        EXPECT_EQ(isValidAddress(text), family != 0);
        EXPECT_EQ(record.family(), family);

        // The kernel's reader is the reference for the IP forms.
        in6_addr v6{};
        in_addr v4{};
        const bool isV4 = inet_pton(AF_INET, text, &v4) == 1;
        const bool isV6 = inet_pton(AF_INET6, text, &v6) == 1;
        // MAC texts are left out, as inet_pton has no form for them. A refused text has family 0,
        // so both kernel readers must refuse it too.
        if (family != AF_PACKET) {
            EXPECT_EQ(isV4, family == AF_INET);
            EXPECT_EQ(isV6, family == AF_INET6);
        }
        // Both sides hold the address in network byte order, so they compare without conversion.
        if (family == AF_INET) {
            EXPECT_EQ(record.ipv4.sin_addr.s_addr, v4.s_addr);
        }
        if (family == AF_INET6) {
            EXPECT_EQ(std::memcmp(&record.ipv6.sin6_addr, &v6, sizeof v6), 0);
        }
        // A refused text must leave the record byte for byte like a new one, with nothing of the
        // 0xAB pattern or of a half-read address.
        if (family == 0) {
            const AddressRecord empty;
            EXPECT_EQ(std::memcmp(&record, &empty, sizeof record), 0);
        }
    }

    AddressRecord mac;
    // One-digit parts count as whole bytes: "0" becomes 0x00, and upper and lower case digits mix.
    ASSERT_TRUE(parseMacAddress("0:1B:19:0:0:fe", mac));
    const std::uint8_t bytes[] = {0x00, 0x1B, 0x19, 0x00, 0x00, 0xFE};
    EXPECT_EQ(mac.link.sll_halen, 6);
    EXPECT_EQ(std::memcmp(mac.link.sll_addr, bytes, sizeof bytes), 0);

    // One reader per form: a MAC is no IPv4 text, an IPv4 text no IPv6 one.
    AddressRecord record;
    EXPECT_FALSE(parseIPv4Address("00:1b:19:00:00:01", record));
    EXPECT_FALSE(parseIPv6Address("192.168.1.1", record));
    EXPECT_EQ(record.family(), 0);
    // A NUL inside the text ends nothing: the whole text must be the address.
    EXPECT_FALSE(isValidAddress(std::string_view("10.0.0.1\0junk", 13)));
    // The lengths are given because a string_view made from the literal alone would end at the NUL
    // and hold a valid address: 17 characters of MAC plus the NUL make 18.
    EXPECT_FALSE(isValidAddress(std::string_view("aa:bb:cc:dd:ee:ff\0", 18)));
}
