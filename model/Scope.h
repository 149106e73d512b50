// A PTP communication context of a dataset: one version class (1, or 2 and 2.1 together),
// transport, domain (PTPv1: subdomain name), sdoId and VLAN on one segment. Files the
// scope's packets, marks duplicates, pairs the halves of two-step monitoring messages,
// and tracks the scope's grandmaster. Everything runs under the data lock; setup,
// resetIdCounter, markCompatibility and trackGrandmaster take it themselves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/CaptureWatch.h"
#include "capture/Packet.h"
#include "foundation/PointerList.h"
#include "model/PacketHandleList.h"
#include "model/PtpTypes.h"

namespace qv2 {
class MemoryChunk;
}

namespace qv2::model {

class Dataset;
class Instance;

// A management answer to a cycle this service sent (the capture marks those) at a known
// interval: only such cycles ask every port at a known pace.
bool answersOurCycle(const Packet& packet);

// The list a message kind is filed in: syncReq/syncResp under sync, their follow-ups
// under followUp, every other kind under its own number.
std::int32_t scopeListKind(std::int32_t kind);

// Drops from a packet list and its per-kind lists every packet up to lastId whose bytes
// lie in chunk (the lists do not own them). Caller holds the data lock.
void releasePacketsInChunk(PacketHandleList& packets, KindPacketLists& byKind, const MemoryChunk& chunk,
                           std::int64_t lastId);

// "gPTP" for 256, else "0x" and at least three lower-case hex digits.
std::string sdoIdText(std::uint16_t sdoId);

class Scope {
public:
    static constexpr std::uint16_t noSegment = 0xFFFF;
    static constexpr std::uint16_t untagged = 0xFFFF;

    // PTPv2 and PTPv2.1.
    Scope(Dataset* dataset, std::int32_t version, std::int32_t transport, std::uint8_t domain, std::uint16_t vlanId,
          std::uint16_t sdoId, std::uint16_t segmentId);
    // PTPv1 (sdoId 0).
    Scope(Dataset* dataset, std::int32_t transport, const std::string& subdomain, std::uint16_t vlanId,
          std::uint16_t segmentId);
    // From a decoded packet.
    Scope(Dataset* dataset, const Packet& packet);
    // A "cache" scope from a store entry.
    Scope(Dataset* dataset, const nlohmann::json& entry);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    static void resetIdCounter();

    bool matches(const Packet& packet) const;
    bool equals(const Scope& other) const;
    void markCompatibility();

    void addPacket(Packet* packet);
    // Forgets the packets whose bytes lie in chunk, none of which has an id above lastId
    // (the newest packet the dataset drops). Walks from the oldest packet and stops at
    // the first packet newer than lastId, so none of the dropped packets stays listed.
    void releaseChunk(const MemoryChunk& chunk, std::int64_t lastId);
    void clearPackets();

    void trackGrandmaster(Instance* instance);
    void setGrandmaster(const ClockIdentity* identity, Packet* packet);
    // Drops every link to instance (about to be deleted).
    void forgetInstance(const Instance* instance);

    // A port of the scope answered a cycle of ours (arrival.cycle, numbered by the capture
    // it came through): each capture's cycles are counted apart.
    void noteCycleAnswer(const capture::Arrival& arrival);
    // How many cycles of watch's capture later than cycle number `cycle` ports of the scope
    // answered, that had ended by at (real-time ns) and were watched whole: a port that
    // answered none of them missed them. 0 when cycle is 0.
    std::uint64_t cyclesMissedSince(const capture::CaptureWatch& watch, std::uint64_t cycle, std::int64_t at) const;

    // The subdomain text (PTPv1), up to its first zero byte.
    std::string subdomainText() const;
    std::string segmentName() const;
    std::string displayName() const;

    void applyCustom(const nlohmann::json& custom);
    void copyCustom(const Scope& other);
    void fromStoreJson(const nlohmann::json& entry);

    nlohmann::json field(const std::string& key) const;
    nlohmann::json toJson(std::int64_t index, bool detailed = true) const;
    nlohmann::json toStoreJson() const;

    Dataset* dataset;
    std::int64_t id = -1;
    std::string href;
    std::uint16_t segmentId = noSegment;
    std::int32_t version = 0;
    bool compatibility = false;
    std::int32_t protocol = 0;
    // Versions 2 and 2.1: the domain number in byte 0; version 1: the subdomain name, at
    // most 15 characters and a zero byte.
    std::array<std::uint8_t, 16> domain{};
    std::uint16_t vlanId = untagged;
    std::uint16_t sdoId = 0;
    bool grandmasterKnown = false;
    Instance* grandmasterInstance = nullptr;
    ClockIdentity grandmasterIdentity{};
    Instance* previousGrandmasterInstance = nullptr;
    ClockIdentity previousGrandmasterIdentity{};
    PacketHandleList packets;     // handles into the dataset's packets
    KindPacketLists kindPackets;
    std::uint64_t packetCount = 0;
    std::string name;
    std::string connectionColor;

private:
    // Per capture (its watch's id), the newest cycles of ours the scope's ports answered,
    // ascending (0: none).
    struct AnsweredCycles {
        std::uint64_t watch = 0;
        std::array<std::uint64_t, 4> numbers{};
    };
    std::vector<AnsweredCycles> answeredCycles;

    void setup();
    void setSubdomain(const std::string& text);
    void pairMonitoring(Packet& packet);
    nlohmann::json packetCounts() const;
};

} // namespace qv2::model
