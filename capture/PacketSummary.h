// What the summary of a packet shows, copied out of the packet under the data lock (its
// bytes live in the MemoryStore, which may move them once the lock is given back), so
// that the summary's JSON can be built without the lock: a long packet range costs the
// model lock a copy per packet, not its JSON. Packet::toSummaryJson and every key of
// Packet::toJson but "details" are built on this copy. A plain value; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/PtpTypes.h"

namespace qv2 {

class Packet;

// An address as the frame holds it, made text only when the JSON is built.
struct SummaryAddress {
    std::uint8_t kind = 0;  // 0 none, 4 IPv4, 6 IPv6, 8 MAC
    std::array<std::uint8_t, 16> bytes{};
    // The address's text; none when there is no address.
    std::string text(const char* none) const;
};

class PacketSummary {
public:
    // Caller holds the data lock.
    explicit PacketSummary(const Packet& packet);

    // The value of one summary key; null for any other key.
    nlohmann::json field(std::string_view key) const;
    // The summary object; "_index" holds position when it is not negative. An object
    // that cannot be built (out of memory) is logged and given as an empty object.
    nlohmann::json toJson(std::int64_t position) const;

private:
    nlohmann::json build(std::int64_t position) const;

    std::int64_t id = -1;
    std::int64_t originID = -1;
    std::uint8_t flags = 0;
    std::string source;
    std::uint16_t segmentID = 0xFFFF;
    std::uint32_t len = 0;
    std::int64_t captureSeconds = 0;
    std::int64_t captureNanoseconds = 0;
    std::int64_t processingSeconds = 0;
    std::int64_t processingNanoseconds = 0;
    std::uint8_t protocol = 0;
    std::uint8_t version = 0;
    std::int8_t messageKind = -1;
    nlohmann::json domain;  // subdomain text (PTPv1), domainNumber (PTPv2) or null
    std::uint16_t sdoId = 0;
    std::uint16_t vlanId = 0xFFFF;
    bool hasPtpHeader = false;
    std::uint16_t sequenceId = 0;
    SummaryAddress sourceAddress;
    PortIdentity sourcePortIdentity;
    SummaryAddress destinationAddress;
};

} // namespace qv2
