// Names of PTPv2 management ids and PTPv1 management keys.
#include <gtest/gtest.h>

#include "capture/ManagementNames.h"

using namespace qv2;

namespace {

// Most rows sit on the two sides of a range's edge, so that a bound off by one shows: 0x0007 still
// has its own name and 0x0008 is reserved, 0x1FFF ends that range and 0x2000 is named again.
TEST(ManagementNames, PtpV2Ids)
{
    struct Case {
        std::uint16_t id;
        const char* name;
    };
    const Case cases[] = {
        {0x0000, "Null Management"},
        {0x0001, "Clock Description"},
        {0x0007, "Fault Log Reset"},
        {0x0008, "Reserved (All Nodes)"},
        {0x1FFF, "Reserved (All Nodes)"},
        {0x2000, "Default Data Set"},
        {0x2004, "Port Data Set"},
        {0x2005, "Priority 1"},
        {0x200A, "Announce Receipt Timeout"},
        {0x2021, "Alternate Time Offset Properties"},
        {0x2022, "Reserved (Ordinary and Boundary Clocks)"},
        {0x3FFF, "Reserved (Ordinary and Boundary Clocks)"},
        {0x4000, "Transparent Clock Default Data Set"},
        {0x4002, "Primary Domain"},
        {0x4003, "Reserved (Transparent Clocks)"},
        {0x5FFF, "Reserved (Transparent Clocks)"},
        {0x6000, "Delay Mechanism"},
        {0x6001, "Log Min PDelay Req Interval"},
        {0x6002, "Reserved (Ordinary, Boundary and Transparent Clocks)"},
        {0xBFFF, "Reserved (Ordinary, Boundary and Transparent Clocks)"},
        {0xC000, "Reserved (Implementation-specific)"},
        {0xC005, "Reserved (Implementation-specific)"},
        {0xDFFF, "Reserved (Implementation-specific)"},
        {0xE000, "Reserved (Alternate PTP Profile)"},
        {0xFFFE, "Reserved (Alternate PTP Profile)"},
        {0xFFFF, "Reserved"},
    };
    // The texts are compared, not the pointers, and a null result fails the check instead of
    // crashing. A failure prints the id in hex, as the table writes it.
    for (const Case& c : cases)
        EXPECT_STREQ(managementIdName(c.id), c.name) << std::hex << c.id;
}

TEST(ManagementNames, PtpV1Keys)
{
    // The key is a signed 32-bit number here, wider than the byte range of the named keys, so
    // values outside that range can be asked for too.
    struct Case {
        std::int32_t key;
        const char* name;
    };
    // The edges are 27 to 28, 127 to 128 and 255 to 256; -1 must come out as reserved rather than
    // wrap to 255. Names are matched letter for letter, so a changed text has to change here as
    // well.
    const Case cases[] = {
        {0, "Null Management"},       {1, "Obtain Identity"},     {7, "Get Default Data Set"},
        {8, "Default Data Set"},      {16, "Get Global Time Data Set"}, {19, "Goto Fauly State"},
        {27, "Set Time"},             {28, "Reserved"},           {127, "Reserved"},
        {128, "Implementation-specific"}, {255, "Implementation-specific"}, {256, "Reserved"},
        {-1, "Reserved"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(v1ManagementName(c.key), c.name) << c.key;
}

} // namespace
