// Name tables and parsers of the enumerations that the configuration, the REST API and
// the logs carry as text, and the address parsers. The PTP tables (transport, version,
// message kind, management action, port state) live in capture/PtpVocabulary.h and are
// shared from there. Constant data: nothing here allocates, locks or logs; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include "capture/PtpVocabulary.h"

namespace qv2 {

// Encryption of remote-capture connections and clients.
struct EncryptionType {
    enum : std::int32_t { invalid = -1, none = 0, aes256 = 1 };
};

// SNMPv3 authentication protocol, numbered as the SNMP library numbers them.
struct SnmpAuthProtocol {
    enum : std::int32_t { none = 1, md5 = 2, sha1 = 3, sha224 = 4, sha256 = 5, sha384 = 6, sha512 = 7 };
};

// Comparison of an alarm condition: left op right.
struct ConditionOperator {
    enum : std::int32_t { invalid = -1, gt = 0, lt = 1, ge = 2, le = 3, eq = 4, ne = 5 };
};

struct EventSeverity {
    enum : std::int32_t { none = -1, error = 0, warning = 1, info = 2, debug = 3, trace = 4 };
};

struct EventKind {
    enum : std::int32_t {
        invalid = -1,
        testEvent = 0,
        captureStarted = 1,
        captureStopped = 2,
        scopeDetected = 3,
        deviceDetected = 4,
        portDetected = 5,
        instanceDetected = 6,
        grandmasterChangeover = 7,
        portStateChanged = 8,
        localQualityChanged = 9,
        grandmasterQualityChanged = 10,
        customAlarmTriggered = 11,
        customAlarmCleared = 12,
        uncontinuousSequenceID = 13,
        metricThresholdExceeded = 14,
        metricNormalized = 15,
    };
};

// Measurement series of an instance.
struct Metric {
    enum : std::int32_t {
        reportedOffset = 0,
        reportedOffsetDelta = 1,
        reportedDelay = 2,
        reportedDelayDelta = 3,
        measuredOffset = 4,
        measuredOffsetDelta = 5,
        measuredDelay = 6,
        measuredDelayDelta = 7,
        cto = 8,
        ctoDelta = 9,
        invalid = 10,
    };
};

struct ApplianceType {
    enum : std::int32_t {
        invalid = -1,
        aristaEosLegacy = 0,
        aristaEos = 1,
        ciscoNexusLegacy = 2,
        ciscoNexus = 3,
        luminexGigaCoreGen2 = 4,
        zelmarKorvex = 5,
        zelmarVeloBrix = 6,
        ciscoCatalyst = 7,
    };
};

// managementId codes of IEEE 1588 that the management-message sender asks for.
struct ManagementId {
    enum : std::int32_t {
        none = 0x0000,
        clockDescription = 0x0001,
        defaultDataSet = 0x2000,
        currentDataSet = 0x2001,
        parentDataSet = 0x2002,
        timePropertiesDataSet = 0x2003,
        portDataSet = 0x2004,
    };
};

// "none", "aes-256", "invalid" for -1, "unknown" otherwise.
const char* encryptionName(std::int32_t type);
// First of -1..1 whose name equals text ignoring case; -1 when none.
std::int32_t encryptionFromName(std::string_view text);

// "MD5", "SHA1" ... "SHA512" for 2..7; "invalid" otherwise (1, no authentication, included).
const char* hashAlgorithmName(std::int32_t protocol);
// First of 2..7 whose name equals text ignoring case; 1 when none.
std::int32_t hashAlgorithmFromName(std::string_view text);

// "gt", "lt", "ge", "le", "eq", "ne"; "invalid" otherwise.
const char* operatorName(std::int32_t op);
// First of 0..5 whose name equals text exactly; -1 when none.
std::int32_t operatorFromName(std::string_view text);

// "Error" .. "Trace"; "Invalid" otherwise, -1 (no severity) included.
const char* severityName(std::int32_t severity);
// First of 0..4 whose name equals text ignoring case; -1 when none.
std::int32_t severityFromName(std::string_view text);

// Event kind as the event filter and the notifiers name it ("portStateChanged"); "invalid".
const char* eventTypeName(std::int32_t kind);
// First of 0..15 whose name equals text exactly; -1 when none.
std::int32_t eventTypeFromName(std::string_view text);

// "reportedOffset" .. "ctoDelta"; "Invalid" otherwise, 10 included.
const char* metricName(std::int32_t metric);
// First of 0..9 whose name equals text exactly; 10 when none.
std::int32_t metricFromName(std::string_view text);

// "Arista EOS Legacy" .. "Cisco Catalyst"; "invalid" otherwise.
const char* applianceTypeName(std::int32_t type);
// First of 0..7 whose name equals text ignoring case; -1 when none.
std::int32_t applianceTypeFromName(std::string_view text);

// Data-set name of a managementId as the configuration's "id" key writes it ("port_ds"
// for 0x2004); "unknown" for any other value, 0 (all data sets) included.
const char* managementIdKey(std::int32_t id);
// managementId of a data-set name ("port_ds" 0x2004), compared exactly; 0 when none.
std::int32_t managementIdFromName(std::string_view text);

// A socket address: the family field first (0 when the text was no address), then the
// platform's layout for that family.
struct AddressRecord {
    union {
        sockaddr generic;
        sockaddr_ll link; // AF_PACKET: the MAC address in sll_addr, sll_halen 6
        sockaddr_in ipv4;
        sockaddr_in6 ipv6{}; // the largest member: zeroes the whole record
    };
    sa_family_t family() const { return generic.sa_family; }
};

// Each is true when the whole text is such an address, the record then holding it;
// otherwise false with the record cleared (family 0).
// MAC: six groups of one or two hex digits (either case) separated by ":".
bool parseMacAddress(std::string_view text, AddressRecord& record);
// IPv4 and IPv6: as inet_pton reads them (no zone suffix).
bool parseIPv4Address(std::string_view text, AddressRecord& record);
bool parseIPv6Address(std::string_view text, AddressRecord& record);
// MAC, else IPv4, else IPv6.
bool isValidAddress(std::string_view text, AddressRecord& record);
bool isValidAddress(std::string_view text);

} // namespace qv2
