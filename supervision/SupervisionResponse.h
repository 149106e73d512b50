// What one query of a supervised switch or time server yields: the clocks it reports with
// their ports and parent data, and the appliance's interfaces. Plain values with deep copy;
// every field starts at the value that means "not reported". The supervision parser fills
// them on the appliance's supervision thread; the model reads them under the data lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/PtpVocabulary.h"
#include "model/PtpTypes.h"
#include "supervision/RequestEntry.h"

namespace qv2::supervision {

class Appliance;

// The PortState parser of the configuration vocabulary: names 0 to 14 ignoring case, -1.
using qv2::portStateFromName;

// Writes value as 8 bytes, most significant first (identities given as a number).
void storeBigEndian64(std::uint8_t* target, std::uint64_t value);

// The IEEE 1588 parent data set, host order.
struct ParentData {
    PortIdentity parentPortIdentity{{}, PortIdentity::placeholderPort};
    bool parentStats = false;
    std::uint16_t observedParentOffsetScaledLogVariance = 0;
    std::int32_t observedParentClockPhaseChangeRate = 0;
    std::uint8_t grandmasterPriority1 = 0;
    std::uint8_t grandmasterClockClass = 0;
    std::uint8_t grandmasterClockAccuracy = 0;
    std::uint16_t grandmasterClockVariance = 0;
    std::uint8_t grandmasterPriority2 = 0;
    ClockIdentity grandmasterIdentity{};

    // Reported at all: the grandmaster identity is not empty (bytes 3 and 4 ignored).
    bool isPresent() const { return !isClockIdentityEmpty(grandmasterIdentity); }
};

struct SupervisedPort {
    // Bits of timeProperties.flags.
    enum TimePropertyFlag : std::uint8_t {
        leap61 = 0x01,
        leap59 = 0x02,
        currentUtcOffsetValid = 0x04,
        ptpTimescale = 0x08,
        timeTraceable = 0x10,
        frequencyTraceable = 0x20,
    };
    struct CurrentData {
        bool valid = false;
        std::uint16_t stepsRemoved = 0;
        TimeInterval offsetFromMaster = 0;  // nanoseconds * 65536
        TimeInterval meanPathDelay = 0;     // nanoseconds * 65536
    };
    struct TimeProperties {
        bool valid = false;
        std::int16_t currentUtcOffset = 0;
        std::uint8_t flags = 0;       // TimePropertyFlag bits
        std::uint8_t timeSource = 0;  // IEEE 1588 code
    };

    std::uint16_t portNumber = PortIdentity::placeholderPort;  // 0xFFFE: none
    std::string address;                                       // IP or MAC address text
    std::uint16_t segmentID = 0xFFFF;                          // 0xFFFF: none
    std::int32_t portState = PortState::notEvaluated;          // -1: none
    std::int32_t delayMechanism = DelayMechanism::none;
    std::int32_t timestampMechanism = TimestampMechanism::none;
    std::int32_t transport = Transport::invalid;               // 0: none
    std::uint16_t vlanID = 0xFFFF;                             // 0xFFFF: none
    std::int32_t version = PtpVersion::invalid;                // 1, 2 or 18 (2.1); 0: none
    std::uint16_t sdoID = 0;
    std::int32_t domainNumber = -1;                            // -1: none
    std::string subdomainName;                                 // PTPv1
    CurrentData current;
    TimeProperties timeProperties;
    ClockQuality localQuality;  // used instead of the clock's when valid
    ParentData parent;          // used instead of the clock's when present
    std::string parentAddress;
    std::int8_t logSyncInterval = -8;         // -8: none
    std::int8_t logAnnounceInterval = -8;     // -8: none
    std::int8_t logMinDelayReqInterval = -8;  // Delay_Req or Pdelay_Req; -8: none
    std::uint8_t announceReceiptTimeout = 255;  // 255: none

    // A port number and a state.
    bool isValid() const { return portNumber != PortIdentity::placeholderPort && portState != -1; }
};

struct SupervisedClock {
    std::int32_t type = 0;     // DeviceType; 0: not reported
    ClockQuality localQuality; // default data set; its identity is the clock's
    std::vector<SupervisedPort> ports;
    std::uint16_t slavePort = PortIdentity::placeholderPort;  // 0xFFFE: none
    ParentData parent;  // for every port that carries none of its own
    std::string parentAddress;
    std::string manufacturer;
    std::string modelName;
    std::string hardwareRevision;
    std::string softwareRevision;
    std::string firmwareRevision;
    std::string hostName;  // becomes the device's alias

    const ClockIdentity& clockIdentity() const { return localQuality.grandmasterIdentity; }
    // The identity is not empty (bytes 3 and 4 ignored) and there is at least one port.
    bool isValid() const;
    // The first port with this number, or null.
    const SupervisedPort* findPort(std::uint16_t portNumber) const;
    SupervisedPort* findPort(std::uint16_t portNumber);
};

// One interface of the appliance.
struct PortConfig {
    std::string name;
    std::int32_t slot = -1;
    std::int32_t module = -1;
    std::int32_t port = -1;
    std::int32_t subport = -1;
    ClockIdentity clockID{};
    std::uint16_t interfaceIndex = 0;  // matches SupervisedPort::portNumber; 0: none
    std::map<std::string, nlohmann::json> properties;  // kept between the parts of one query

    PortConfig() = default;
    // The interface called name of clock, with the numbers its name gives for this
    // appliance type (Arista: module, port, subport and the index; Nexus: slot, port,
    // subport).
    PortConfig(std::int32_t applianceType, const SupervisedClock& clock, const std::string& name);
};

// Same length and, position by position, the same name, slot, module, port and subport.
bool samePortConfigs(const std::vector<PortConfig>& a, const std::vector<PortConfig>& b);

// Charges the record's size to the memory account while it lives (copies included).
struct ResponseMemoryCharge {
    ResponseMemoryCharge();
    ResponseMemoryCharge(const ResponseMemoryCharge&);
    ResponseMemoryCharge& operator=(const ResponseMemoryCharge&) { return *this; }
    ~ResponseMemoryCharge();
};

struct SupervisionResponse {
    Appliance* owner = nullptr;  // not owned
    std::string address;
    std::uint32_t interval = 60;       // seconds
    std::int32_t interfaceType = -1;   // 0 REST-API, 1 JSON-RPC, -1 invalid
    std::uint16_t segmentID = 0xFFFF;  // 0xFFFF: none
    std::vector<interface::RequestEntry> requests;  // as the interface sent them
    nlohmann::json data;               // the answer the parser reads
    std::vector<SupervisedClock> clocks;
    std::vector<PortConfig> portConfigs;
    ResponseMemoryCharge memoryCharge;

    // Fills clocks and portConfigs from data by the owner's appliance type; for types 5
    // to 7 the owner's port configurations become these. Nothing without an owner or
    // with empty data. Never fails: what does not fit is left out.
    void parse();
    // Clocks, each with an identity that is not empty and at least one port.
    bool isComplete() const;
    // {"countDevices", "countInstances", "data", "requests"}.
    nlohmann::json toJson() const;
    // The first clock whose identity equals all 8 bytes, or null.
    SupervisedClock* findClock(const ClockIdentity& identity);
    // The first port configuration with this interface index, or null.
    PortConfig* findPortConfig(std::uint16_t interfaceIndex);
};

// IEEE 1588 clockAccuracy from an appliance's accuracy text; 253 when not recognised.
std::uint8_t clockAccuracyFromYang(std::string_view text);       // substring tokens, "1-ns"
std::uint8_t clockAccuracyFromLessThan(std::string_view text);   // "less-than-1ns"
std::uint8_t clockAccuracyFromSymbol(std::string_view text);     // "< 1 ns"
// log2 of a rate text "a/b" truncated toward zero; -8 when there is none (no "/", b 0,
// a quotient that is not positive and finite).
std::int8_t logIntervalFromRate(std::string_view text);

// Nanoseconds as scaled nanoseconds (multiplied by 65536), saturated at the signed 64-bit
// limits instead of overflowing.
TimeInterval scaleNanoseconds(std::int64_t nanoseconds);
// The JSON integer member key as scaled nanoseconds; an unsigned one above the signed range
// saturates. False, out unchanged, when it is missing or no integer.
bool readScaledNanoseconds(const nlohmann::json& object, std::string_view key, TimeInterval& out);
// A decimal text read the way strtoll reads it (leading blanks, sign, digits; the rest
// ignored; saturated at the limits; 0 without digits) as scaled nanoseconds.
TimeInterval scaledNanosecondsFromText(const std::string& text);

} // namespace qv2::supervision
