/*
 * Translates between the numeric codes of the configuration's enumerations and their text, and
 * parses MAC, IPv4 and IPv6 addresses. Each enumeration has one constant table that serves both
 * directions: the name functions look a code up in it, and most of the reverse functions try a
 * range of codes through the name function. A table, the range in its reverse function and the
 * enumeration in the header must therefore change together. The address parsers clear the caller's
 * record first and fill it only after the whole text has been accepted.
 */
#include "core/ConfigVocabulary.h"

#include <arpa/inet.h>

namespace qv2 {

using vocabulary::Case;
using vocabulary::nameOf;
using vocabulary::readName;

namespace {

// The row for -1 is what separates "invalid" from the "unknown" given for codes outside the table.
constexpr NamedValue encryptionTypes[] = {
    {-1, "invalid"},
    {0, "none"},
    {1, "aes-256"},
};

// Starts at 2 because 1 is SnmpAuthProtocol::none, which has no name here and so reads as
// "invalid".
constexpr NamedValue hashAlgorithms[] = {
    {2, "MD5"},
    {3, "SHA1"},
    {4, "SHA224"},
    {5, "SHA256"},
    {6, "SHA384"},
    {7, "SHA512"},
};

constexpr NamedValue conditionOperators[] = {
    {0, "gt"},
    {1, "lt"},
    {2, "ge"},
    {3, "le"},
    {4, "eq"},
    {5, "ne"},
};

constexpr NamedValue severities[] = {
    {0, "Error"},
    {1, "Warning"},
    {2, "Info"},
    {3, "Debug"},
    {4, "Trace"},
};

// These names are matched exactly, case included, when they are read back. Changing a spelling
// here would make configurations that use it unreadable.
constexpr NamedValue eventKinds[] = {
    {0, "testEvent"},
    {1, "captureStarted"},
    {2, "captureStopped"},
    {3, "scopeDetected"},
    {4, "deviceDetected"},
    {5, "portDetected"},
    {6, "instanceDetected"},
    {7, "grandmasterChangeover"},
    {8, "portStateChanged"},
    {9, "localQualityChanged"},
    {10, "grandmasterQualityChanged"},
    {11, "customAlarmTriggered"},
    {12, "customAlarmCleared"},
    {13, "uncontinuousSequenceID"},
    {14, "metricThresholdExceeded"},
    {15, "metricNormalized"},
};

constexpr NamedValue metrics[] = {
    {0, "reportedOffset"},
    {1, "reportedOffsetDelta"},
    {2, "reportedDelay"},
    {3, "reportedDelayDelta"},
    {4, "measuredOffset"},
    {5, "measuredOffsetDelta"},
    {6, "measuredDelay"},
    {7, "measuredDelayDelta"},
    {8, "cto"},
    {9, "ctoDelta"},
};

constexpr NamedValue applianceTypes[] = {
    {0, "Arista EOS Legacy"},
    {1, "Arista EOS"},
    {2, "Cisco Nexus Legacy"},
    {3, "Cisco Nexus"},
    {4, "Luminex GigaCore Gen2"},
    {5, "Zelmar KORVEX"},
    {6, "Zelmar veloBrix"},
    {7, "Cisco Catalyst"},
};

constexpr NamedValue managementIds[] = {
    {0x0001, "clock_desc"},
    {0x2000, "default_ds"},
    {0x2001, "current_ds"},
    {0x2002, "parent_ds"},
    {0x2003, "time_prop_ds"},
    {0x2004, "port_ds"},
};

// Returns 0 to 15, or -1 for any other character, which is how parseMacAddress notices the end of
// a group. 'b' gives 1 + 10 = 11.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// inet_pton for a text that need not be NUL-terminated. A text with a NUL inside is no
// address, whatever stands before the NUL.
bool presentationToNetwork(int family, std::string_view text, void* address)
{
    char buffer[INET6_ADDRSTRLEN + 1];
    // Has to precede the copy: it keeps the text within the buffer with one byte left for the
    // terminator. An inner NUL would make inet_pton stop early and accept only the front of the
    // text.
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos)
        return false;
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    // inet_pton returns 0 for a malformed text and -1 for an unsupported family, so only 1 counts
    // as success.
    return inet_pton(family, buffer, address) == 1;
}

} // namespace

const char* encryptionName(std::int32_t type)
{
    return nameOf(encryptionTypes, type, "unknown");
}

std::int32_t encryptionFromName(std::string_view text)
{
    return readName(text, -1, 1, Case::ignore, EncryptionType::invalid, encryptionName);
}

const char* hashAlgorithmName(std::int32_t protocol)
{
    return nameOf(hashAlgorithms, protocol, "invalid");
}

std::int32_t hashAlgorithmFromName(std::string_view text)
{
    // The fallback 1 lies outside the range tried, so it cannot be confused with a match.
    return readName(text, 2, 7, Case::ignore, SnmpAuthProtocol::none, hashAlgorithmName);
}

const char* operatorName(std::int32_t op)
{
    return nameOf(conditionOperators, op, "invalid");
}

std::int32_t operatorFromName(std::string_view text)
{
    return readName(text, 0, 5, Case::exact, ConditionOperator::invalid, operatorName);
}

const char* severityName(std::int32_t severity)
{
    return nameOf(severities, severity, "Invalid");
}

std::int32_t severityFromName(std::string_view text)
{
    return readName(text, 0, 4, Case::ignore, EventSeverity::none, severityName);
}

const char* eventTypeName(std::int32_t kind)
{
    return nameOf(eventKinds, kind, "invalid");
}

std::int32_t eventTypeFromName(std::string_view text)
{
    return readName(text, 0, 15, Case::exact, EventKind::invalid, eventTypeName);
}

const char* metricName(std::int32_t metric)
{
    return nameOf(metrics, metric, "Invalid");
}

std::int32_t metricFromName(std::string_view text)
{
    // The fallback is 10, one past the last metric, and not -1 as for most of the other
    // enumerations.
    return readName(text, 0, 9, Case::exact, Metric::invalid, metricName);
}

const char* applianceTypeName(std::int32_t type)
{
    return nameOf(applianceTypes, type, "invalid");
}

std::int32_t applianceTypeFromName(std::string_view text)
{
    return readName(text, 0, 7, Case::ignore, ApplianceType::invalid, applianceTypeName);
}

const char* managementIdKey(std::int32_t id)
{
    return nameOf(managementIds, id, "unknown");
}

std::int32_t managementIdFromName(std::string_view text)
{
    // Walks the table because the codes are far apart. Trying a range would also pass through the
    // codes between 0x0001 and 0x2000, which are all named "unknown".
    for (const NamedValue& row : managementIds)
        if (text == row.name)
            return row.value;
    return ManagementId::none;
}

bool parseMacAddress(std::string_view text, AddressRecord& record)
{
    record = AddressRecord{};
    std::uint8_t bytes[6];
    std::size_t pos = 0;
    for (std::size_t group = 0; group < 6; ++group) {
        if (group > 0) {
            if (pos >= text.size() || text[pos] != ':')
                return false;
            ++pos;
        }
        int value = 0;
        std::size_t digits = 0;
        // Takes at most two digits, so "1a" becomes 1 * 16 + 10 = 26. In "123:" the 3 is left
        // over, and the next group fails because it finds no colon there.
        for (; digits < 2 && pos < text.size() && hexDigit(text[pos]) >= 0; ++digits, ++pos)
            value = value * 16 + hexDigit(text[pos]);
        // An empty group is refused, which sends "::1" on to the IPv6 parser.
        if (digits == 0)
            return false;
        bytes[group] = static_cast<std::uint8_t>(value);
    }
    // The whole text, nothing after the sixth group: "..:ff::1" is IPv6, not a MAC.
    if (pos != text.size())
        return false;
    // The family is written only now, so a text refused above leaves the record with family 0.
    record.link.sll_family = AF_PACKET;
    record.link.sll_halen = 6;
    for (std::size_t i = 0; i < 6; ++i)
        record.link.sll_addr[i] = bytes[i];
    return true;
}

bool parseIPv4Address(std::string_view text, AddressRecord& record)
{
    record = AddressRecord{};
    in_addr address{};
    if (!presentationToNetwork(AF_INET, text, &address))
        return false;
    // Only family and address are set; the port keeps the 0 from the clearing above.
    record.ipv4.sin_family = AF_INET;
    record.ipv4.sin_addr = address;
    return true;
}

bool parseIPv6Address(std::string_view text, AddressRecord& record)
{
    record = AddressRecord{};
    in6_addr address{};
    if (!presentationToNetwork(AF_INET6, text, &address))
        return false;
    record.ipv6.sin6_family = AF_INET6;
    record.ipv6.sin6_addr = address;
    return true;
}

// Stops at the first parser that accepts the text. Each one clears the record when it starts, so a
// failed attempt leaves nothing behind for the next, and after three failures the family is 0.
bool isValidAddress(std::string_view text, AddressRecord& record)
{
    return parseMacAddress(text, record) || parseIPv4Address(text, record) ||
           parseIPv6Address(text, record);
}

bool isValidAddress(std::string_view text)
{
    AddressRecord record;
    return isValidAddress(text, record);
}

} // namespace qv2
