// Writers of the packet dissection tree for the frame layers and the PTP message bodies:
// Ethernet, VLAN, HSR, IPv4, IPv6, UDP, the PTPv1 and PTPv2 headers, the PTPv2 bodies and
// the PTPv1 bodies with their management payloads. Each writer gets a bounded view of the
// stored frame that starts at its layer or body and ends with the stored bytes; it reads
// the multi-byte fields big-endian at their offsets and never past the view. A layout that
// does not fit the view is not shown in part: the node keeps its layout keys only (the
// packet dissection never calls a writer with fewer bytes than its layout).
//
// Every writer returns a structure node (PacketJson.h) with the caller's position and
// offset (the layer's frame offset); with-metadata cleared gives the plain form.
// Stateless; any thread. Callers that read a stored packet hold the data lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2 {

// The stored bytes from a layer's first byte to the end of the stored frame.
using FrameView = std::span<const std::uint8_t>;

// Bytes each layout reads.
namespace dissection {
inline constexpr std::size_t ethernetSize = 14, vlanSize = 4, hsrSize = 6, ipv4Size = 20, ipv6Size = 40,
                             udpSize = 8, ptpV1HeaderSize = 40, ptpV2HeaderSize = 34;
}

// --- value texts ---------------------------------------------------------------------------

// "0x88f7 (PTPv2 over Ethernet (IEEE 1588))"; unnamed types are "Other".
std::string etherTypeText(std::uint16_t etherType);
// "Sync Message (0)"; unnamed values are "Other Message".
std::string controlFieldText(std::uint8_t control);
// A PTPv1 UUID: a MAC address text for communication technology 1 (Ethernet), otherwise
// its 6 bytes in hex.
std::string uuidText(std::uint8_t communicationTechnology, const std::uint8_t* uuid);

// --- frame and PTP header layers -------------------------------------------------------------

nlohmann::json dissectEthernetHeader(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
// bytes start at the tag control information (after the 0x8100).
nlohmann::json dissectVlanTag(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
// bytes start after the EtherType 0x892F.
nlohmann::json dissectHsrTag(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
// The first 20 bytes; options are neither shown nor counted.
nlohmann::json dissectIpv4Header(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectIpv6Header(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectUdpHeader(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectPtpV1Header(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
// PTPv2 for header byte 1 equal to 2, PTPv2.1 fields for any other value.
nlohmann::json dissectPtpV2Header(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
// The composite flag nodes of the two flag bytes as on the wire; offset within the header.
nlohmann::json dissectPtpV1Flags(const std::uint8_t* flags, bool withMetadata, std::int32_t position,
                                 std::int32_t offset);
nlohmann::json dissectPtpV2Flags(const std::uint8_t* flags, bool withMetadata, std::int32_t position,
                                 std::int32_t offset);

// --- PTPv2 message bodies --------------------------------------------------------------------

// Sync, Delay Request, Follow Up: one timestamp; Signalling: one port identity (10 bytes).
nlohmann::json dissectSyncBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectDelayReqBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectFollowUpBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectSignallingBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectDelayRespBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectPdelayReqBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectPdelayRespBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectPdelayRespFollowUpBody(FrameView bytes, bool withMetadata, std::int32_t position,
                                             std::int32_t offset);
nlohmann::json dissectAnnounceBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
// The 14 bytes before the management TLV.
nlohmann::json dissectManagementBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);

// --- PTPv1 message bodies --------------------------------------------------------------------

// IEEE 1588-2002 TimeRepresentation in host order.
struct PtpV1Time {
    std::uint32_t seconds = 0;
    std::int32_t nanoseconds = 0;  // two's complement as read
};
nlohmann::json ptpV1TimeToDisplayJson(const PtpV1Time& time, bool withMetadata, std::int32_t position,
                                      std::int32_t offset);

// Sync and Delay_Req (84 bytes), Follow_Up (12), Delay_Resp (20).
nlohmann::json dissectPtpV1EventBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset);
nlohmann::json dissectPtpV1FollowUpBody(FrameView bytes, bool withMetadata, std::int32_t position,
                                        std::int32_t offset);
nlohmann::json dissectPtpV1DelayRespBody(FrameView bytes, bool withMetadata, std::int32_t position,
                                         std::int32_t offset);
// The 20-byte management header and, for the keys with a known payload whose
// parameterLength reaches the payload's size and whose bytes are stored, its fields;
// otherwise "messageParameters" with at most the first 4 stored parameter bytes.
nlohmann::json dissectPtpV1ManagementBody(FrameView bytes, bool withMetadata, std::int32_t position,
                                          std::int32_t offset);

// Payload writers: parameters holds at least the payload's size; fields go into node from
// position 10 and at offset 20 plus their place in the parameters.
void dissectPtpV1ClockIdentity(FrameView parameters, nlohmann::json& node, bool withMetadata);
void dissectPtpV1DefaultDataSet(FrameView parameters, nlohmann::json& node, bool withMetadata);
void dissectPtpV1CurrentDataSet(FrameView parameters, nlohmann::json& node, bool withMetadata);
void dissectPtpV1ParentDataSet(FrameView parameters, nlohmann::json& node, bool withMetadata);
void dissectPtpV1PortDataSet(FrameView parameters, nlohmann::json& node, bool withMetadata);
void dissectPtpV1GlobalTimeDataSet(FrameView parameters, nlohmann::json& node, bool withMetadata);

} // namespace qv2
