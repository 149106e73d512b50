// The fixed vocabulary of PTP traffic: message kinds, versions, transports, management
// actions, intervals, time sources, clock accuracies, port states and the small tables of
// the capture code. Each table is one constant array, value and name on a row, used to
// print and to parse. Nothing here allocates or logs; every function may be called from
// any thread (portStateText takes the data lock itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv2 {

// One row of a name table.
struct NamedValue {
    std::int32_t value;
    const char* name;
};

namespace vocabulary {

enum class Case { exact, ignore };

// Name of value in rows, other when no row has it.
template <std::size_t N>
constexpr const char* nameOf(const NamedValue (&rows)[N], std::int64_t value, const char* other)
{
    // Most tables are dense and sorted: try the row at the value's position first.
    const std::int64_t index = value - rows[0].value;
    if (index >= 0 && index < static_cast<std::int64_t>(N) && rows[index].value == value)
        return rows[index].name;
    for (const NamedValue& row : rows)
        if (row.value == value)
            return row.name;
    return other;
}

// a equals b, ignoring the case of ASCII letters when asked to.
bool sameName(std::string_view a, std::string_view b, Case rule);

// Reads a name: tries the values first..last in ascending order through the table's
// name function and gives the first whose name matches, fallback when none does.
template <typename NameFunction>
std::int32_t readName(std::string_view text, std::int32_t first, std::int32_t last, Case rule,
                      std::int32_t fallback, NameFunction name)
{
    for (std::int64_t value = first; value <= last; ++value)
        if (sameName(text, name(static_cast<std::int32_t>(value)), rule))
            return static_cast<std::int32_t>(value);
    return fallback;
}

} // namespace vocabulary

// Message kinds (signed 8-bit in a packet). 4-7 and 14-15 are standard messages marked by
// the organisation-extension TLVs they carry.
struct MessageKind {
    enum : std::int32_t {
        invalid = -1,
        sync = 0,
        delayReq = 1,
        pDelayReq = 2,
        pDelayResp = 3,
        syncReq = 4,
        syncReqFollowUp = 5,
        monitoringReq = 6,
        monitoringResp = 7,
        followUp = 8,
        delayResp = 9,
        pDelayRespFollowUp = 10,
        announce = 11,
        signalling = 12,
        management = 13,
        syncResp = 14,
        syncRespFollowUp = 15,
    };
};

// PTP versions: major version in the low nibble, minor in the high one (0x12 is 2.1).
struct PtpVersion {
    enum : std::int32_t { invalid = 0, v1 = 1, v2 = 2, v2_1 = 0x12, any = 19 };
};

// Transport of a packet, a scope, a filter or a management setting.
struct Transport {
    enum : std::int32_t { invalid = 0, ipv4 = 1, ipv6 = 2, ieee8023 = 3, any = 4 };
};

// PTPv2 actionField values; 5 also means "every action" in a capture filter.
struct ManagementAction {
    enum : std::int32_t { get = 0, set = 1, resp = 2, cmd = 3, ack = 4, invalid = 5 };
};

// Port states: 1 to 9 of IEEE 1588, 10 to 14 reported by appliances or derived by the model.
struct PortState {
    enum : std::int32_t {
        notEvaluated = -1,
        unknown = 0,
        initializing = 1,
        faulty = 2,
        disabled = 3,
        listening = 4,
        preMaster = 5,
        master = 6,
        passive = 7,
        uncalibrated = 8,
        slave = 9,
        monitor = 10,
        client = 11,
        server = 12,
        clientServer = 13,
        enabled = 14,
    };
};

// How the Echoline Monitor takes its time stamps.
struct TimestampMode {
    enum : std::int32_t { none = 0, system = 1, socket = 2, hardware = 3 };
};

// Message kind key as used in configuration and model JSON ("sync"); "unknown" otherwise.
const char* messageKindName(std::int32_t kind);
// Display name for logs and dissection ("Sync Message"); -1 "Invalid Message", else "Unknown".
const char* messageTypeName(std::int32_t kind);
// Kind whose key equals text exactly; -1 when none.
std::int32_t messageKindFromName(std::string_view text);
// Sync and follow-up of the sync request/response kinds map to sync (0) and followUp (8).
std::int32_t baseMessageKind(std::int32_t kind);

// "PTPv1", "PTPv2", "PTPv2.1", "any", "Invalid" for 0, "Unknown" for every other value.
const char* ptpVersionName(std::int32_t version);
// First of 0..19 whose name equals text exactly ("Unknown" reads as 3); 0 when none.
std::int32_t ptpVersionFromName(std::string_view text);
// True for PTPv2 and PTPv2.1 (the version with bit 4 cleared is 2).
bool isPtpV2(std::int32_t version);

// "IPv4", "IPv6", "IEEE 802.3", "any", "Invalid" for 0, "Unknown" for every other value.
const char* transportName(std::int32_t transport);
// First of 0..4 whose name equals text exactly; 0 when none.
std::int32_t transportFromName(std::string_view text);

// "get" .. "ack", "invalid" for 5, "unknown" for every other value.
const char* managementActionName(std::int32_t action);
// First of 0..5 whose name equals text exactly; 5 when none.
std::int32_t managementActionFromName(std::string_view text);

// "1/s (0)", "1/2s (1)", "2/s (-1)" ... for -7..7, "Invalid" otherwise.
const char* logIntervalName(std::int8_t logMessageInterval);
// "1/s", "1/2s", "2/s" ... for -7..7, "n/a" otherwise (-8 means no interval known).
const char* messageRateText(std::int8_t logMessageInterval);

// IEEE 1588 timeSource ("GNSS"); "Unknown" for codes outside the table.
const char* timeSourceName(std::int32_t timeSource);
// IEEE 1588 clockAccuracy ("within 100 ns"); "Unknown" for codes outside the table.
const char* clockAccuracyName(std::int32_t clockAccuracy);

// Port-state name 0..14 ("Slave"), "Invalid" for every other value, -1 included. These
// names are the keys of the terminology section.
const char* portStateName(std::int32_t state);
// First of 0..14 whose name equals text ignoring case; -1 when none.
std::int32_t portStateFromName(std::string_view text);
// portStateName passed through the terminology map. Takes the data lock; the text stays
// valid for the life of the process.
const char* portStateText(std::int32_t state);

// "None", "System", "Socket", "Hardware"; "Unknown" otherwise.
const char* timestampModeName(std::int32_t mode);
// AF_INET "IPv4", AF_INET6 "IPv6", AF_PACKET "LL2"; "Unknown" otherwise.
const char* socketFamilyName(std::int32_t family);
// Name of a 6-bit differentiated-services code point; "Unknown" when unnamed.
const char* dscpName(std::int32_t codePoint);
// The two ECN bits by their RFC 3168 names: 0 "Not-ECT", 1 "ECT(1)", 2 "ECT(0)", 3 "CE";
// "Unknown" otherwise.
const char* ecnName(std::int32_t ecn);

// value with its 8 bytes in reverse order.
constexpr std::uint64_t byteSwap64(std::uint64_t value)
{
    return __builtin_bswap64(value);
}
inline void byteSwap64InPlace(std::uint64_t& value)
{
    value = byteSwap64(value);
}

} // namespace qv2
