// Hand-built frames for the packet tests: a description of the layers goes in, the frame's
// bytes come out, so a test case names only what differs from an ordinary PTP message.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"

namespace qv2::test {

enum class Wire { l2, udp4, udp6 };

struct Tlv {
    std::uint16_t type;
    std::vector<std::uint8_t> value;
};

// An organisation-extension TLV: organizationId, organizationSubType, then extra bytes.
inline Tlv orgTlv(std::uint32_t organization, std::uint32_t subtype, std::size_t extra = 0)
{
    Tlv tlv{0x0003, {}};
    for (std::uint32_t v : {organization, subtype})
        for (int shift = 16; shift >= 0; shift -= 8)
            tlv.value.push_back(static_cast<std::uint8_t>(v >> shift));
    tlv.value.resize(tlv.value.size() + extra);
    return tlv;
}
inline constexpr std::uint32_t maker = 0x7AD351;
inline constexpr std::uint32_t req = 0x526571;
inline constexpr std::uint32_t res = 0x526573;

// The port identity this system asks with (its clock identity marked 0x29 0x03): answers
// addressed to it answer our own requests.
inline constexpr std::array<std::uint8_t, 10> ownProbeTarget{0x02, 0x51, 0x00, 0x29, 0x03, 0x00, 0x08, 0x10, 0xFF, 0x80};

struct FrameSpec {
    Wire wire = Wire::udp4;
    bool vlan = false;
    bool hsr = false;
    std::uint16_t ethertype = 0;        // replaces the one of the layer under the outer tags
    std::uint8_t ptpVersion = 2;        // PTP header byte 1 (1, 2, 0x12, ...)
    std::uint8_t messageType = 0;       // PTPv2 messageType, PTPv1 control
    int bodySize = -1;                  // -1: the usual size for the type
    std::vector<Tlv> tlvs{};
    int messageLength = -1;             // -1: header, body and TLVs
    std::uint8_t ipProtocol = 17;
    std::uint16_t sourcePort = 319;
    std::uint16_t destinationPort = 319;
    std::uint8_t ipv4OptionWords = 0;
    int ihl = -1;                       // -1: from the options
    std::uint8_t communicationTechnology = 1;
    std::uint16_t sequenceId = 7;
    std::uint8_t domain = 0;
    std::uint8_t flags0 = 0;            // PTPv2 flagField byte 6 (0x04 unicast)
    std::uint8_t majorSdoId = 0;
    std::uint8_t minorSdoId = 0;
    std::array<std::uint8_t, 8> clockIdentity{0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    std::uint16_t portNumber = 1;
    std::uint8_t management = 0;        // PTPv2 actionField, PTPv1 managementMessageKey
    std::array<std::uint8_t, 10> target{};  // PTPv2 management targetPortIdentity
    std::string subdomain = "_DFLT";
};

inline void put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v)
{
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}

inline std::vector<std::uint8_t> ptpPart(const FrameSpec& s)
{
    std::vector<std::uint8_t> p;
    if (s.ptpVersion == 1) {
        static const int bodies[] = {84, 84, 12, 20, 20};
        const int body = s.bodySize >= 0 ? s.bodySize : s.messageType < 5 ? bodies[s.messageType] : 0;
        p.resize(40 + static_cast<std::size_t>(body));
        put16(p, 0, 1);
        for (std::size_t i = 0; i < s.subdomain.size() && i < 16; ++i)
            p[4 + i] = static_cast<std::uint8_t>(s.subdomain[i]);
        p[20] = s.messageType == 4 ? 2 : 1;
        p[21] = s.communicationTechnology;
        const auto& c = s.clockIdentity;
        const std::uint8_t uuid[6] = {c[0], c[1], c[2], c[5], c[6], c[7]};
        std::copy(uuid, uuid + 6, p.begin() + 22);
        put16(p, 28, s.portNumber);
        put16(p, 30, s.sequenceId);
        p[32] = s.messageType;
        if (s.messageType == 4 && body > 15)
            p[40 + 15] = s.management;
        return p;
    }
    static const int bodies[16] = {10, 10, 20, 20, 0, 0, 0, 0, 10, 20, 20, 30, 10, 14, 0, 0};
    const int body = s.bodySize >= 0 ? s.bodySize : bodies[s.messageType & 0x0F];
    p.resize(34 + static_cast<std::size_t>(body));
    for (const Tlv& tlv : s.tlvs) {
        const std::size_t at = p.size();
        p.resize(at + 4 + tlv.value.size());
        put16(p, at, tlv.type);
        put16(p, at + 2, static_cast<std::uint16_t>(tlv.value.size()));
        std::copy(tlv.value.begin(), tlv.value.end(), p.begin() + static_cast<long>(at) + 4);
    }
    p[0] = static_cast<std::uint8_t>(s.majorSdoId << 4 | (s.messageType & 0x0F));
    p[1] = s.ptpVersion;
    put16(p, 2, static_cast<std::uint16_t>(s.messageLength >= 0 ? s.messageLength : static_cast<int>(p.size())));
    p[4] = s.domain;
    p[5] = s.minorSdoId;
    p[6] = s.flags0;
    std::copy(s.clockIdentity.begin(), s.clockIdentity.end(), p.begin() + 20);
    put16(p, 28, s.portNumber);
    put16(p, 30, s.sequenceId);
    if ((s.messageType & 0x0F) == 13 && body > 12) {
        std::copy(s.target.begin(), s.target.end(), p.begin() + 34);
        p[34 + 12] = s.management;
    }
    return p;
}

inline std::vector<std::uint8_t> buildFrame(const FrameSpec& s)
{
    std::vector<std::uint8_t> f = {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0};
    std::size_t typeAt = 12;
    auto tag = [&](std::uint16_t type, std::size_t size, std::size_t innerTypeAt) {
        put16(f, typeAt, type);
        const std::size_t at = f.size();
        f.resize(at + size);
        typeAt = at + innerTypeAt;
        return at;
    };
    if (s.vlan)
        put16(f, tag(0x8100, 4, 2), 0x2064);  // priority 1, VLAN 100
    if (s.hsr)
        put16(f, tag(0x892F, 6, 4) + 2, 0x1234);  // sequence number
    const std::size_t linkTypeAt = typeAt;
    const std::vector<std::uint8_t> ptp = ptpPart(s);
    const auto payload = static_cast<std::uint16_t>(ptp.size() + 8);
    if (s.wire == Wire::udp4) {
        const std::size_t options = s.ipv4OptionWords * 4u;
        const std::size_t at = tag(0x0800, 20 + options, 0);
        f[at] = static_cast<std::uint8_t>(0x40 | (s.ihl >= 0 ? s.ihl : 5 + s.ipv4OptionWords));
        put16(f, at + 2, static_cast<std::uint16_t>(20 + options + payload));
        f[at + 8] = 1;
        f[at + 9] = s.ipProtocol;
        const std::uint8_t addresses[8] = {192, 168, 1, 10, 224, 0, 1, 129};
        std::copy(addresses, addresses + 8, f.begin() + static_cast<long>(at) + 12);
    } else if (s.wire == Wire::udp6) {
        const std::size_t at = tag(0x86DD, 40, 0);
        f[at] = 0x60;
        put16(f, at + 4, payload);
        f[at + 6] = s.ipProtocol;
        f[at + 7] = 1;
        f[at + 8] = 0xFE;
        f[at + 9] = 0x80;
        f[at + 23] = 0x01;   // fe80::1
        f[at + 24] = 0xFF;
        f[at + 25] = 0x0E;
        f[at + 38] = 0x01;
        f[at + 39] = 0x81;   // ff0e::181
    } else {
        put16(f, typeAt, 0x88F7);
    }
    if (s.wire != Wire::l2) {
        const std::size_t at = f.size();
        f.resize(at + 8);
        put16(f, at, s.sourcePort);
        put16(f, at + 2, s.destinationPort);
        put16(f, at + 4, payload);
    }
    if (s.ethertype)
        put16(f, linkTypeAt, s.ethertype);
    f.insert(f.end(), ptp.begin(), ptp.end());
    return f;
}

// A service with a MemoryStore for the test's packets.
// Every capture file under tests/fixtures, by name.
inline std::vector<std::string> fixturePcaps()
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QV_SOURCE_DIR) + "/tests/fixtures"))
        if (entry.path().extension() == ".pcap")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

class PacketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service = new Quorvane(0, 0);
        service->memoryStore = new MemoryStore(64ull << 20, 1ull << 20);
    }
    void TearDown() override { delete service; }

    // The packet of the first capLen bytes of frame (all by default), taken from a buffer
    // of exactly that size and stored where the bytes behind it are poisoned, so that
    // reading past it is caught by AddressSanitizer.
    static std::unique_ptr<Packet> packetOf(const std::vector<std::uint8_t>& frame, std::size_t capLen = SIZE_MAX,
                                            std::uint8_t flags = 0, const std::string& source = "eth0")
    {
        const std::size_t n = std::min(capLen, frame.size());
        const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[n ? n : 1]);
        std::copy(frame.begin(), frame.begin() + static_cast<long>(n), bytes.get());
        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000;
        header.ts.tv_usec = 123456;
        header.caplen = static_cast<std::uint32_t>(n);
        header.len = static_cast<std::uint32_t>(frame.size());
        return std::make_unique<Packet>(source, 0xFFFF, header, bytes.get(), flags);
    }
    static std::unique_ptr<Packet> packetOf(const FrameSpec& spec) { return packetOf(buildFrame(spec)); }

    Quorvane* service = nullptr;
};

} // namespace qv2::test
