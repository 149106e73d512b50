/*
 * Turns numeric PTP management codes into fixed English text through constant tables and two
 * lookups. A PTPv2 id goes first to the table of exact names and, if it is absent there, to a
 * table of ranges, so an exact name wins over a range. A PTPv1 key is tested against one numeric
 * range and then looked up in a table of its own. Both lookups return pointers to string literals,
 * which callers may keep and must not free.
 */
#include "capture/ManagementNames.h"

#include "capture/PtpVocabulary.h"

namespace qv2 {

namespace {

constexpr NamedValue managementIds[] = {
    {0x0000, "Null Management"},
    {0x0001, "Clock Description"},
    {0x0002, "User Description"},
    {0x0003, "Save in non-volatile storage"},
    {0x0004, "Reset non-volatile storage"},
    {0x0005, "Initialize"},
    {0x0006, "Fault Log"},
    {0x0007, "Fault Log Reset"},
    {0x2000, "Default Data Set"},
    {0x2001, "Current Data Set"},
    {0x2002, "Parent Data Set"},
    {0x2003, "Time Properties Data Set"},
    {0x2004, "Port Data Set"},
    {0x2005, "Priority 1"},
    {0x2006, "Priority 2"},
    {0x2007, "Domain"},
    {0x2008, "Slave-only"},
    {0x2009, "Log Announce Interval"},
    {0x200A, "Announce Receipt Timeout"},
    {0x200B, "Log Sync Interval"},
    {0x200C, "Version Number"},
    {0x200D, "Enable Port"},
    {0x200E, "Disable Port"},
    {0x200F, "Time"},
    {0x2010, "Clock Accuracy"},
    {0x2011, "UTC Properties"},
    {0x2012, "Traceability Properties"},
    {0x2013, "Timescale Properties"},
    {0x2014, "Unicast Negotiation Value"},
    {0x2015, "Path Trace List"},
    {0x2016, "Path Trace Enable"},
    {0x2017, "Grandmaster Cluster Table"},
    {0x2018, "Unicast Master Table"},
    {0x2019, "Unicast Master Max Table Size"},
    {0x201A, "Acceptable Master Table"},
    {0x201B, "Acceptable Master Table Enabled"},
    {0x201C, "Acceptable Master Max Table Size"},
    {0x201D, "Alternate Master"},
    {0x201E, "Alternate Time Offset Enable"},
    {0x201F, "Alternate Time Offset Name"},
    {0x2020, "Alternate Time Offset Max Key"},
    {0x2021, "Alternate Time Offset Properties"},
    {0x4000, "Transparent Clock Default Data Set"},
    {0x4001, "Transparent Clock Port Data Set"},
    {0x4002, "Primary Domain"},
    {0x6000, "Delay Mechanism"},
    {0x6001, "Log Min PDelay Req Interval"},
};

// Unnamed ids by the range they lie in (IEEE 1588-2008 table 40).
struct ReservedRange {
    // Both ends belong to the range.
    std::uint16_t first, last;
    const char* name;
};
// The ranges do not overlap and fill the gaps between the named ids up to 0xFFFE. An id that gains
// a name in the table above needs no change here.
constexpr ReservedRange reservedRanges[] = {
    {0x0008, 0x1FFF, "Reserved (All Nodes)"},
    {0x2022, 0x3FFF, "Reserved (Ordinary and Boundary Clocks)"},
    {0x4003, 0x5FFF, "Reserved (Transparent Clocks)"},
    {0x6002, 0xBFFF, "Reserved (Ordinary, Boundary and Transparent Clocks)"},
    {0xC000, 0xDFFF, "Reserved (Implementation-specific)"},
    {0xE000, 0xFFFE, "Reserved (Alternate PTP Profile)"},
};

// Keys 0 to 27 without a gap. Asking and answering have separate keys, such as 7 and 8 for the
// default data set.
constexpr NamedValue v1Keys[] = {
    {0, "Null Management"},
    {1, "Obtain Identity"},
    {2, "Clock Identity"},
    {3, "Initialize Clock"},
    {4, "Set Subdomain"},
    {5, "Clear Designated Preferred Master"},
    {6, "Set Designated Preferred Master"},
    {7, "Get Default Data Set"},
    {8, "Default Data Set"},
    {9, "Update Default Data Set"},
    {10, "Get Current Data Set"},
    {11, "Current Data Set"},
    {12, "Get Parent Data Set"},
    {13, "Parent Data Set"},
    {14, "Get Port Data Set"},
    {15, "Port Data Set"},
    {16, "Get Global Time Data Set"},
    {17, "Global Time Data Set"},
    {18, "Update Global Time Properties"},
    {19, "Goto Fauly State"},
    {20, "Get Foreign Data Set"},
    {21, "Foreign Data Set"},
    {22, "Set Sync Interval"},
    {23, "Disable Port"},
    {24, "Enable Port"},
    {25, "Disable Burst"},
    {26, "Enable Burst"},
    {27, "Set Time"},
};

} // namespace

const char* managementIdName(std::uint16_t managementId)
{
    // The null fallback marks an unnamed id, so the search can go on to the ranges.
    if (const char* name = vocabulary::nameOf(managementIds, managementId, nullptr))
        return name;
    for (const ReservedRange& range : reservedRanges)
        if (managementId >= range.first && managementId <= range.last)
            return range.name;
    // Only 0xFFFF gets here: every other id is either named or inside a range.
    return "Reserved";
}

const char* v1ManagementName(std::int32_t key)
{
    if (key >= 128 && key <= 255)
        return "Implementation-specific";
    // Keys 28 to 127, negative keys and keys above 255 end up with the fallback text.
    return vocabulary::nameOf(v1Keys, key, "Reserved");
}

} // namespace qv2
