/*
 * Pins the numbers and texts of the PTP vocabulary as literal tables, so that a changed string or
 * a shifted key fails here. Vocabularies that can be read back from text go through
 * checkVocabulary, which gets the valid pairs, keys outside the table with their fallback text,
 * the value for unrecognised text, and extra spellings with their expected results. One-way tables
 * go through checkNames with the pairs, the outside keys and the fallback text. The port state
 * texts also depend on the global terminologyMap, so the test that edits it resets it before and
 * after.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "capture/PtpVocabulary.h"
#include "core/Terminology.h"
#include "support/VocabularyCheck.h"

using namespace qv2;
using qv2::test::checkNames;
using qv2::test::checkVocabulary;

namespace {
// Byte-sized arguments go through int8_t as the callers' fields do.
const char* logInterval(std::int32_t n) { return logIntervalName(static_cast<std::int8_t>(n)); }
} // namespace

TEST(PtpVocabulary, MessageKindKeys)
{
    // Text is matched exactly: a capital letter or a trailing space already gives -1, which is no
    // valid kind. The outside keys also catch a key cut to one byte: the low byte of INT32_MIN is
    // 0, which would wrongly read as "sync".
    checkVocabulary({messageKindName, messageKindFromName,
                     {{0, "sync"}, {1, "delayReq"}, {2, "pDelayReq"}, {3, "pDelayResp"},
                      {4, "syncReq"}, {5, "syncReqFollowUp"}, {6, "monitoringReq"},
                      {7, "monitoringResp"}, {8, "followUp"}, {9, "delayResp"},
                      {10, "pDelayRespFollowUp"}, {11, "announce"}, {12, "signalling"},
                      {13, "management"}, {14, "syncResp"}, {15, "syncRespFollowUp"}},
                     {-1, 16, -129, INT32_MIN, INT32_MAX}, "unknown", false, -1,
                     {{"Sync", -1}, {"unknown", -1}, {"sync ", -1}}});
}

TEST(PtpVocabulary, MessageTypeNamesAndBaseKinds)
{
    checkNames(messageTypeName,
                     {{0, "Sync Message"}, {1, "Delay Request"}, {2, "Peer Delay Request"},
                      {3, "Peer Delay Response"}, {4, "Sync Message (Sync Request)"},
                      {5, "Follow Up (Sync Request)"}, {6, "Monitoring Request"},
                      {7, "Monitoring Response"}, {8, "Follow Up Message"}, {9, "Delay Response"},
                      {10, "Peer Delay Response Follow Up"}, {11, "Announce Message"},
                      {12, "Signalling Message"}, {13, "Management Message"},
                      {14, "Sync Message (Sync Response)"}, {15, "Follow Up (Sync Response)"}},
                     {16, -2, INT32_MIN, INT32_MAX}, "Unknown");
    // Here -1 has a text of its own, which is why it is missing from the outside keys above.
    EXPECT_STREQ(messageTypeName(-1), "Invalid Message");

    // Kinds 4 and 14 fold to sync (0), and kinds 5 and 15 to follow-up (8). Other values come back
    // unchanged, even ones outside the table such as 16.
    const std::pair<std::int32_t, std::int32_t> bases[] = {
        {0, 0}, {4, 0}, {14, 0}, {5, 8}, {15, 8}, {8, 8}, {6, 6}, {13, 13}, {-1, -1}, {16, 16}, {INT32_MIN, INT32_MIN}};
    for (const auto& [kind, base] : bases)
        EXPECT_EQ(baseMessageKind(kind), base) << kind;
}

TEST(PtpVocabulary, PtpVersions)
{
    // 0x12 holds minor version 1 in the high four bits and major version 2 in the low four.
    // Unrecognised text reads as 0, but "Unknown" reads as 3, a number that itself prints as
    // "Unknown".
    checkVocabulary({ptpVersionName, ptpVersionFromName,
                     {{0, "Invalid"}, {1, "PTPv1"}, {2, "PTPv2"}, {0x12, "PTPv2.1"}, {19, "any"}},
                     {3, 17, 20, 0x22, -1, INT32_MIN, INT32_MAX}, "Unknown", false, 0,
                     {{"Unknown", 3}, {"ptpv2", 0}, {"PTPv3", 0}}});
    // 0x22 also has 2 in its low four bits and must still be refused, so masking out the minor
    // version would not pass.
    const std::pair<std::int32_t, bool> v2[] = {{2, true}, {0x12, true}, {1, false}, {19, false}, {0x22, false}, {0, false}};
    for (const auto& [version, expected] : v2)
        EXPECT_EQ(isPtpV2(version), expected) << version;
}

TEST(PtpVocabulary, Transports)
{
    // "Unknown" falls back to 0 here, unlike in the version table, where it has a number of its
    // own.
    checkVocabulary({transportName, transportFromName,
                     {{0, "Invalid"}, {1, "IPv4"}, {2, "IPv6"}, {3, "IEEE 802.3"}, {4, "any"}},
                     {5, -1, INT32_MIN}, "Unknown", false, 0,
                     {{"Any", 0}, {"ipv4", 0}, {"Unknown", 0}}});
}

TEST(PtpVocabulary, ManagementActions)
{
    // The fallback 5 is also the key of "invalid", so a caller can't tell unrecognised text from a
    // literal "invalid".
    checkVocabulary({managementActionName, managementActionFromName,
                     {{0, "get"}, {1, "set"}, {2, "resp"}, {3, "cmd"}, {4, "ack"}, {5, "invalid"}},
                     {6, -1, INT32_MAX}, "unknown", false, 5,
                     {{"response", 5}, {"GET", 5}, {"unknown", 5}}});
}

TEST(PtpVocabulary, LogIntervals)
{
    // The number is a base-2 logarithm of the interval in seconds: -7 means 2^7 = 128 messages a
    // second, and 3 means one message every 8 seconds, written "1/8s". The outside keys all fit in
    // an int8_t, so the cast in logInterval leaves them unchanged.
    checkNames(logInterval,
                     {{-7, "128/s (-7)"}, {-6, "64/s (-6)"}, {-5, "32/s (-5)"}, {-4, "16/s (-4)"},
                      {-3, "8/s (-3)"}, {-2, "4/s (-2)"}, {-1, "2/s (-1)"}, {0, "1/s (0)"},
                      {1, "1/2s (1)"}, {2, "1/4s (2)"}, {3, "1/8s (3)"}, {4, "1/16s (4)"},
                      {5, "1/32s (5)"}, {6, "1/64s (6)"}, {7, "1/128s (7)"}},
                     {-8, 8, 127, -128}, "Invalid");
    // A wire byte 0xF9 is -7.
    EXPECT_STREQ(logIntervalName(static_cast<std::int8_t>(0xF9)), "128/s (-7)");
}

TEST(PtpVocabulary, TimeSources)
{
    // The codes are sparse, so 0x11 must not fall back to its neighbour 0x10. 0x110 would read as
    // "Atomic Clock" if the key were cut to its low byte.
    checkNames(timeSourceName,
                     {{0x10, "Atomic Clock"}, {0x20, "GNSS"}, {0x30, "Terrestrial Radio"},
                      {0x39, "Serial Time Code"}, {0x40, "PTP"}, {0x50, "NTP"}, {0x60, "Hand-Set"},
                      {0x90, "Other"}, {0xA0, "Internal Oscillator"}},
                     {0, 0x11, 0xFE, 0xFF, -1, 0x110}, "Unknown");
}

TEST(PtpVocabulary, ClockAccuracies)
{
    // The codes run without a gap from 0x17 to 0x31. Up to 0x2F the steps 1, 2.5, 10, 25, 100 and
    // 250 repeat every six codes with the next larger unit, so 0x1D is 1 ns and 0x23 is 1 us.
    // 0x121 guards against cutting the key to a byte.
    checkNames(clockAccuracyName,
                     {{0x17, "within 1 ps"}, {0x18, "within 2.5 ps"}, {0x19, "within 10 ps"},
                      {0x1A, "within 25 ps"}, {0x1B, "within 100 ps"}, {0x1C, "within 250 ps"},
                      {0x1D, "within 1 ns"}, {0x1E, "within 2.5 ns"}, {0x1F, "within 10 ns"},
                      {0x20, "within 25 ns"}, {0x21, "within 100 ns"}, {0x22, "within 250 ns"},
                      {0x23, "within 1 us"}, {0x24, "within 2.5 us"}, {0x25, "within 10 us"},
                      {0x26, "within 25 us"}, {0x27, "within 100 us"}, {0x28, "within 250 us"},
                      {0x29, "within 1 ms"}, {0x2A, "within 2.5 ms"}, {0x2B, "within 10 ms"},
                      {0x2C, "within 25 ms"}, {0x2D, "within 100 ms"}, {0x2E, "within 250 ms"},
                      {0x2F, "within 1 s"}, {0x30, "within 10 s"}, {0x31, "> 10 s"}},
                     {0, 0x16, 0x32, 0xFE, 0xFF, 0x121, -1}, "Unknown");
}

TEST(PtpVocabulary, PortStateNames)
{
    // Reading back ignores case here, hence the true flag and "SLAVE" giving 9. Unrecognised text
    // gives -1 because 0 is a real state named "Unknown".
    checkVocabulary({portStateName, portStateFromName,
                     {{0, "Unknown"}, {1, "Initializing"}, {2, "Faulty"}, {3, "Disabled"},
                      {4, "Listening"}, {5, "Pre-Master"}, {6, "Master"}, {7, "Passive"},
                      {8, "Uncalibrated"}, {9, "Slave"}, {10, "Monitor"}, {11, "Client"},
                      {12, "Server"}, {13, "Client & Server"}, {14, "Enabled"}},
                     {-1, 15, INT32_MIN, INT32_MAX}, "Invalid", true, -1,
                     {{"SLAVE", 9}, {"pre-master", 5}, {"Invalid", -1}, {"Not Evaluated", -1}}});
}

TEST(PtpVocabulary, PortStateTextsFollowTheTerminology)
{
    // Starts from the default terms, whatever an earlier test in the same process left in the
    // shared map.
    resetTerminology();
    EXPECT_STREQ(portStateText(9), "timeReceiver");
    EXPECT_STREQ(portStateText(6), "timeTransmitter");
    EXPECT_STREQ(portStateText(5), "Pre-timeTransmitter");
    EXPECT_STREQ(portStateText(7), "Passive");
    EXPECT_STREQ(portStateText(-1), "Invalid");

    // With no entry to replace it, the plain name from portStateName comes through.
    terminologyMap.clear();
    EXPECT_STREQ(portStateText(9), "Slave");
    terminologyMap.insert("slave", "lower-case key"); // keys match exactly
    terminologyMap.insert("Invalid", "No state");
    EXPECT_STREQ(portStateText(9), "Slave");
    // The fallback text is looked up in the map like any other name: 99 first becomes "Invalid"
    // and then "No state".
    EXPECT_STREQ(portStateText(99), "No state");
    // Later tests in this process would otherwise see the altered terms.
    resetTerminology();
}

TEST(PtpVocabulary, SmallTables)
{
    checkNames(timestampModeName,
                     {{0, "None"}, {1, "System"}, {2, "Socket"}, {3, "Hardware"}},
                     {4, -1}, "Unknown");
    // The keys are the platform's own address family constants, not numbers chosen by the
    // vocabulary.
    checkNames(socketFamilyName,
                     {{AF_INET, "IPv4"}, {AF_INET6, "IPv6"}, {AF_PACKET, "LL2"}},
                     {AF_UNSPEC, AF_UNIX, -1}, "Unknown");
    // The bit patterns run against the names: 1 is ECT(1) and 2 is ECT(0). Sorting the names would
    // swap them.
    checkNames(ecnName, {{0, "Not-ECT"}, {1, "ECT(1)"}, {2, "ECT(0)"}, {3, "CE"}}, {-1, 4}, "Unknown");
}

TEST(PtpVocabulary, DscpNames)
{
    // Class Selector n is 8n, and Assured Forwarding xy is 8x + 2y, so class 4 with drop
    // precedence 1 is 34. The value 64 no longer fits the six-bit field.
    checkNames(dscpName,
                     {{0, "Best effort"}, {8, "Class Selector 1"}, {16, "Class Selector 2"},
                      {24, "Class Selector 3"}, {32, "Class Selector 4"}, {40, "Class Selector 5"},
                      {48, "Class Selector 6"}, {56, "Class Selector 7"},
                      {10, "Assured Forwarding 11"}, {12, "Assured Forwarding 12"},
                      {14, "Assured Forwarding 13"}, {18, "Assured Forwarding 21"},
                      {20, "Assured Forwarding 22"}, {22, "Assured Forwarding 23"},
                      {26, "Assured Forwarding 31"}, {28, "Assured Forwarding 32"},
                      {30, "Assured Forwarding 33"}, {34, "Assured Forwarding 41"},
                      {36, "Assured Forwarding 42"}, {38, "Assured Forwarding 43"},
                      {46, "Expedited forwarding"}},
                     {1, 44, 63, 64, -1}, "Unknown");
}

TEST(PtpVocabulary, ByteSwap)
{
    // Being checked at compile time, this also requires byteSwap64 to stay usable in constant
    // expressions.
    static_assert(byteSwap64(0x0102030405060708ULL) == 0x0807060504030201ULL);
    std::uint64_t value = 0x00000000000000FFULL;
    byteSwap64InPlace(value);
    EXPECT_EQ(value, 0xFF00000000000000ULL);
    // A second swap must restore the value.
    byteSwap64InPlace(value);
    EXPECT_EQ(value, 0xFFULL);
}
