/*
 * Turns protocol numbers into fixed names and names back into numbers. Number lookups go through
 * nameOf, which tries a value's expected position and then scans the rows, or through a finder
 * that indexes its table directly and so depends on the order of the rows. Parsing has no tables
 * of its own: readName prints one candidate number after another with the same name function and
 * compares the text, so a renamed row changes printing and parsing together. The tables are
 * constant and hold string literals, so returned names are not to be freed.
 */
#include "capture/PtpVocabulary.h"

#include <sys/socket.h>

#include <iterator>

#include "core/Terminology.h"

namespace qv2 {

namespace vocabulary {

bool sameName(std::string_view a, std::string_view b, Case rule)
{
    // Equal lengths let the loop below index b with a's positions, and keep "sync" from matching
    // "syncReq".
    if (a.size() != b.size())
        return false;
    if (rule == Case::exact)
        return a == b;
    // ASCII only: names never depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace vocabulary

using vocabulary::Case;
using vocabulary::nameOf;
using vocabulary::readName;

namespace {

struct MessageKindRow {
    std::int32_t kind;
    const char* key;
    const char* display;
    // Kind of the standard message underneath: 4 and 14 give 0, 5 and 15 give 8, the other rows
    // give themselves. Each base is its own base, so mapping twice changes nothing.
    std::int32_t base;
};

constexpr MessageKindRow messageKinds[] = {
    {0, "sync", "Sync Message", 0},
    {1, "delayReq", "Delay Request", 1},
    {2, "pDelayReq", "Peer Delay Request", 2},
    {3, "pDelayResp", "Peer Delay Response", 3},
    {4, "syncReq", "Sync Message (Sync Request)", 0},
    {5, "syncReqFollowUp", "Follow Up (Sync Request)", 8},
    {6, "monitoringReq", "Monitoring Request", 6},
    {7, "monitoringResp", "Monitoring Response", 7},
    {8, "followUp", "Follow Up Message", 8},
    {9, "delayResp", "Delay Response", 9},
    {10, "pDelayRespFollowUp", "Peer Delay Response Follow Up", 10},
    {11, "announce", "Announce Message", 11},
    {12, "signalling", "Signalling Message", 12},
    {13, "management", "Management Message", 13},
    {14, "syncResp", "Sync Message (Sync Response)", 0},
    {15, "syncRespFollowUp", "Follow Up (Sync Response)", 8},
};

// Takes the kind as the array position without comparing it to the row's kind field;
// rowsAreInOrder proves at build time that the two agree. Kinds such as -1 or 16 give null, which
// each caller turns into its own fallback.
constexpr const MessageKindRow* findMessageKind(std::int32_t kind)
{
    constexpr auto count = static_cast<std::int32_t>(std::size(messageKinds));
    return kind >= 0 && kind < count ? &messageKinds[kind] : nullptr;
}

// Runs only in the static_assert below, so a row inserted or moved out of place stops the build
// instead of giving kinds the wrong names.
constexpr bool rowsAreInOrder()
{
    for (std::size_t i = 0; i < std::size(messageKinds); ++i)
        if (messageKinds[i].kind != static_cast<std::int32_t>(i))
            return false;
    return true;
}
static_assert(rowsAreInOrder(), "message kinds are indexed by their number");

// The gap after 2 defeats nameOf's position guess: 0x12 is position 18 of 5 rows, so the scan
// finds it. Version 3 does hit a row, but that row holds 0x12, so the result is "Unknown".
constexpr NamedValue ptpVersions[] = {
    {0x00, "Invalid"},
    {0x01, "PTPv1"},
    {0x02, "PTPv2"},
    {0x12, "PTPv2.1"},
    {0x13, "any"},
};

constexpr NamedValue transports[] = {
    {0, "Invalid"},
    {1, "IPv4"},
    {2, "IPv6"},
    {3, "IEEE 802.3"},
    {4, "any"},
};

constexpr NamedValue managementActions[] = {
    {0x0, "get"},
    {0x1, "set"},
    {0x2, "resp"},
    {0x3, "cmd"},
    {0x4, "ack"},
    {0x5, "invalid"},
};

struct IntervalRow {
    std::int8_t logMessageInterval;
    const char* rate;
    const char* interval;
};

// Rows must rise by one without gaps, because findInterval computes the position from the first
// row alone. The number is a power of two in seconds: -3 is an eighth of a second, hence 8/s, and
// 3 is eight seconds, hence 1/8s.
constexpr IntervalRow intervals[] = {
    {-7, "128/s", "128/s (-7)"},
    {-6, "64/s", "64/s (-6)"},
    {-5, "32/s", "32/s (-5)"},
    {-4, "16/s", "16/s (-4)"},
    {-3, "8/s", "8/s (-3)"},
    {-2, "4/s", "4/s (-2)"},
    {-1, "2/s", "2/s (-1)"},
    {0, "1/s", "1/s (0)"},
    {1, "1/2s", "1/2s (1)"},
    {2, "1/4s", "1/4s (2)"},
    {3, "1/8s", "1/8s (3)"},
    {4, "1/16s", "1/16s (4)"},
    {5, "1/32s", "1/32s (5)"},
    {6, "1/64s", "1/64s (6)"},
    {7, "1/128s", "1/128s (7)"},
};

// -7 gives position 0 and 7 gives 14; -8 gives -1 and 8 gives 15, both outside the 15 rows and so
// null. The subtraction is done in int, so no int8_t value can wrap.
constexpr const IntervalRow* findInterval(std::int8_t n)
{
    const int index = n - intervals[0].logMessageInterval;
    return index >= 0 && index < static_cast<int>(std::size(intervals)) ? &intervals[index] : nullptr;
}

constexpr NamedValue timeSources[] = {
    {0x10, "Atomic Clock"},
    {0x20, "GNSS"},
    {0x30, "Terrestrial Radio"},
    {0x39, "Serial Time Code"},
    {0x40, "PTP"},
    {0x50, "NTP"},
    {0x60, "Hand-Set"},
    {0x90, "Other"},
    {0xA0, "Internal Oscillator"},
};

// No gaps from 0x17 to 0x31, so every listed code is found by position: 0x21 minus 0x17 is row 10,
// "within 100 ns".
constexpr NamedValue clockAccuracies[] = {
    {0x17, "within 1 ps"},   {0x18, "within 2.5 ps"}, {0x19, "within 10 ps"},
    {0x1A, "within 25 ps"},  {0x1B, "within 100 ps"}, {0x1C, "within 250 ps"},
    {0x1D, "within 1 ns"},   {0x1E, "within 2.5 ns"}, {0x1F, "within 10 ns"},
    {0x20, "within 25 ns"},  {0x21, "within 100 ns"}, {0x22, "within 250 ns"},
    {0x23, "within 1 us"},   {0x24, "within 2.5 us"}, {0x25, "within 10 us"},
    {0x26, "within 25 us"},  {0x27, "within 100 us"}, {0x28, "within 250 us"},
    {0x29, "within 1 ms"},   {0x2A, "within 2.5 ms"}, {0x2B, "within 10 ms"},
    {0x2C, "within 25 ms"},  {0x2D, "within 100 ms"}, {0x2E, "within 250 ms"},
    {0x2F, "within 1 s"},    {0x30, "within 10 s"},   {0x31, "> 10 s"},
};

constexpr NamedValue portStates[] = {
    {0, "Unknown"},
    {1, "Initializing"},
    {2, "Faulty"},
    {3, "Disabled"},
    {4, "Listening"},
    {5, "Pre-Master"},
    {6, "Master"},
    {7, "Passive"},
    {8, "Uncalibrated"},
    {9, "Slave"},
    {10, "Monitor"},
    {11, "Client"},
    {12, "Server"},
    {13, "Client & Server"},
    {14, "Enabled"},
};

constexpr NamedValue timestampModes[] = {
    {0, "None"},
    {1, "System"},
    {2, "Socket"},
    {3, "Hardware"},
};

constexpr NamedValue socketFamilies[] = {
    {AF_INET, "IPv4"},
    {AF_INET6, "IPv6"},
    {AF_PACKET, "LL2"},
};

// Class Selector n is 8n and Assured Forwarding xy is 8x + 2y, so 8 * 2 + 2 * 1 = 18 is 21. A
// position guess can land on a wrong row, as 8 lands on the one for 22, so nameOf's value check
// matters.
constexpr NamedValue dscpNames[] = {
    {0, "Best effort"},
    {8, "Class Selector 1"},
    {10, "Assured Forwarding 11"},
    {12, "Assured Forwarding 12"},
    {14, "Assured Forwarding 13"},
    {16, "Class Selector 2"},
    {18, "Assured Forwarding 21"},
    {20, "Assured Forwarding 22"},
    {22, "Assured Forwarding 23"},
    {24, "Class Selector 3"},
    {26, "Assured Forwarding 31"},
    {28, "Assured Forwarding 32"},
    {30, "Assured Forwarding 33"},
    {32, "Class Selector 4"},
    {34, "Assured Forwarding 41"},
    {36, "Assured Forwarding 42"},
    {38, "Assured Forwarding 43"},
    {40, "Class Selector 5"},
    {46, "Expedited forwarding"},
    {48, "Class Selector 6"},
    {56, "Class Selector 7"},
};

// RFC 3168 clause 5: the two ECN bits of the TOS or traffic-class byte.
constexpr NamedValue ecnCodePoints[] = {
    {0, "Not-ECT"},
    {1, "ECT(1)"},
    {2, "ECT(0)"},
    {3, "CE"},
};

} // namespace

const char* messageKindName(std::int32_t kind)
{
    const MessageKindRow* row = findMessageKind(kind);
    return row ? row->key : "unknown";
}

const char* messageTypeName(std::int32_t kind)
{
    const MessageKindRow* row = findMessageKind(kind);
    if (row)
        return row->display;
    return kind == MessageKind::invalid ? "Invalid Message" : "Unknown";
}

std::int32_t messageKindFromName(std::string_view text)
{
    return readName(text, 0, 15, Case::exact, MessageKind::invalid, messageKindName);
}

// A kind without a row comes back unchanged, so -1 stays -1.
std::int32_t baseMessageKind(std::int32_t kind)
{
    const MessageKindRow* row = findMessageKind(kind);
    return row ? row->base : kind;
}

const char* ptpVersionName(std::int32_t version)
{
    return nameOf(ptpVersions, version, "Unknown");
}

// The upper bound 19 is PtpVersion::any, the table's largest value; a larger version added to the
// table would print but not parse until this range is widened.
std::int32_t ptpVersionFromName(std::string_view text)
{
    return readName(text, 0, 19, Case::exact, PtpVersion::invalid, ptpVersionName);
}

bool isPtpV2(std::int32_t version)
{
    return version == PtpVersion::v2 || version == PtpVersion::v2_1;
}

const char* transportName(std::int32_t transport)
{
    return nameOf(transports, transport, "Unknown");
}

std::int32_t transportFromName(std::string_view text)
{
    return readName(text, 0, 4, Case::exact, Transport::invalid, transportName);
}

const char* managementActionName(std::int32_t action)
{
    return nameOf(managementActions, action, "unknown");
}

std::int32_t managementActionFromName(std::string_view text)
{
    return readName(text, 0, 5, Case::exact, ManagementAction::invalid, managementActionName);
}

const char* logIntervalName(std::int8_t logMessageInterval)
{
    const IntervalRow* row = findInterval(logMessageInterval);
    return row ? row->interval : "Invalid";
}

const char* messageRateText(std::int8_t logMessageInterval)
{
    const IntervalRow* row = findInterval(logMessageInterval);
    return row ? row->rate : "n/a";
}

const char* timeSourceName(std::int32_t timeSource)
{
    return nameOf(timeSources, timeSource, "Unknown");
}

const char* clockAccuracyName(std::int32_t clockAccuracy)
{
    return nameOf(clockAccuracies, clockAccuracy, "Unknown");
}

const char* portStateName(std::int32_t state)
{
    return nameOf(portStates, state, "Invalid");
}

// Falls back to -1 because 0 is itself a state, "Unknown".
std::int32_t portStateFromName(std::string_view text)
{
    return readName(text, 0, 14, Case::ignore, -1, portStateName);
}

const char* portStateText(std::int32_t state)
{
    return terminologyText(portStateName(state));
}

const char* timestampModeName(std::int32_t mode)
{
    return nameOf(timestampModes, mode, "Unknown");
}

const char* socketFamilyName(std::int32_t family)
{
    return nameOf(socketFamilies, family, "Unknown");
}

// Expects the code point already shifted down from the traffic-class byte: 0xB8 >> 2 is 46,
// "Expedited forwarding".
const char* dscpName(std::int32_t codePoint)
{
    return nameOf(dscpNames, codePoint, "Unknown");
}

const char* ecnName(std::int32_t ecn)
{
    return nameOf(ecnCodePoints, ecn, "Unknown");
}

} // namespace qv2
