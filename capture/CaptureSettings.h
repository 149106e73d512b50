// Per-interface settings of the management-message sender and of the Echoline Monitor, as
// the "capture" section gives them. Plain values: the capture copies them at its start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv2::capture {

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

// One Echoline Monitor target: valid when its address parses as MAC, IPv4 or IPv6.
struct MonitorNode {
    MonitorNode() = default;
    MonitorNode(const std::string& address, std::uint8_t domain, std::uint32_t interval);
    // Empty address, domain -1, interval 30, then the keys present.
    static MonitorNode fromJson(const nlohmann::json& object);
    nlohmann::json toJson() const;
    bool isValid() const { return !address.empty(); }

    std::string address;
    std::int16_t domain = -1;
    std::uint32_t interval = 30;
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
