// Per-interface settings of the management-message sender and of the Echoline Monitor, as
// the "capture" section gives them. Plain values: the capture copies them at its start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ConfigVocabulary.h"

namespace qv2::capture {

// One pending Echoline Monitor exchange. Times are nanoseconds since the epoch; 0 is not
// set (a PTP timestamp of 0 s and 0 ns).
struct MonitorRequest {
    std::int64_t sendTime = 0;            // real-time clock just before the send (time-out)
    std::uint16_t sequenceId = 0;
    bool legacy = false;
    std::int32_t timestampMode = 0;       // TimestampMode
    std::int64_t t1 = 0;                  // our send stamp
    std::int64_t t2 = 0;                  // node's receiveTimestamp (Delay_Resp)
    std::int64_t t3 = 0;                  // node's Sync send time
    std::int64_t t4 = 0;                  // our receive stamp of that Sync
    std::int64_t correctionA = 0;         // TimeInterval of the Delay_Resp
    std::int64_t correctionB = 0;         // TimeInterval sum of Sync and Follow_Up
    bool syncSeen = false;                // a second Sync for the same request is ignored
    std::int64_t delayForward = 0;
    std::int64_t delayBackward = 0;
    std::int64_t meanPathDelay = 0;
    std::int64_t offset = 0;

    bool isComplete() const { return t1 != 0 && t2 != 0 && t3 != 0 && t4 != 0; }
    // The four results from the stamps; utcOffset in seconds (0 or 0xFFFF: none) is taken
    // off the node's stamps unless they are hardware stamps. Saturates instead of overflowing.
    void computeOffset(std::uint16_t utcOffset);
};

struct ManagementSettings {
    bool enabled = false;
    std::uint32_t interval = 30;          // seconds
    bool flood = false;
    std::int32_t version = 19;            // PtpVersion; 19 any
    std::string subdomain;                // empty: any
    std::int16_t domain = -1;             // -1: all
    std::int32_t protocol = 4;            // Transport; 4 any
    std::uint8_t multicastTTL = 5;
    std::vector<std::string> addresses;
    std::uint32_t ipv6MulticastScope = 0x0E;
    std::uint32_t id = 0;                 // ManagementId; 0 every data set
    bool loopback = false;

    // Overwrites each field whose key is present with the right JSON type.
    void fromJson(const nlohmann::json& object);
    nlohmann::json toJson() const;
};

// One Echoline Monitor target and its state. Valid: an address that parses as MAC, IPv4
// or IPv6 (kept in the text form answers come from: lower-case MAC, inet_ntop form),
// domain -1 to 255, interval 1 to 3600 s.
struct MonitorNode {
    MonitorNode() = default;
    MonitorNode(const std::string& address, std::uint8_t domain, std::uint32_t interval);
    // Empty address, domain -1, interval 30, then the keys present.
    static MonitorNode fromJson(const nlohmann::json& object);
    nlohmann::json toJson() const;
    bool isValid() const { return valid; }

    bool valid = false;
    std::string address;
    std::int16_t domain = -1;
    std::uint32_t interval = 30;
    AddressRecord socketAddress;          // the parsed address
    std::uint16_t sequenceId = 0;         // of the next request
    std::int64_t lastRequestTime = 0;     // ns; when the last request was attempted
    std::uint32_t timeouts = 0;           // in the current form since the last switch or answer
    bool legacy = false;                  // requests in the legacy form
    bool primed = false;                  // a first exchange completed (it gives no sample)
    std::vector<MonitorRequest> requests; // pending

private:
    void setAddress(const std::string& text);
    void updateValidity(std::int64_t domainValue, std::uint64_t intervalValue);
};

struct MonitorSettings {
    struct KnownNodes {
        bool enabled = false;
        std::int16_t domain = -1;
        std::uint32_t interval = 15;
        std::int32_t protocol = 4;        // Transport
    };

    bool enabled = false;
    KnownNodes knownNodes;
    std::vector<MonitorNode> specificNodes;

    // Enabled false, known nodes {false, -1, 30, any}, no specific nodes.
    void reset();
    // reset(), then the keys present with the right JSON type.
    void fromJson(const nlohmann::json& object);
    nlohmann::json toJson() const;
};

} // namespace qv2::capture
