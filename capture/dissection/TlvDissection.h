// Dissection of the TLVs of a PTPv2 message into nodes of the packet view: the TLV type
// table with unicast negotiation, path trace, alternate time offset indicator, layer-1
// synchronization and authentication (Tlv.cpp); management TLVs and their data sets
// (ManagementTlv.cpp); organization extensions (OrganizationTlv.cpp); the maker's
// monitoring, MTIE and clock offset response bodies (MonitoringResponse.cpp).
//
// Every function reads only the bytes of the view it is given: a TLV's view is its 4 + L
// bytes, a body's its L bytes. A layout that does not fit its view is shown as raw bytes,
// never in part. With networkOrder set, multi-byte fields are big-endian (the wire);
// otherwise they are in host order. Texts read from the wire are made valid UTF-8.
//
// Stateless; any thread. The packet dissection calls these under the data lock because the
// frame bytes live in the MemoryStore. Nothing here throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2 {

using WireBytes = std::span<const std::uint8_t>;

// --- TLVs (Tlv.cpp) ----------------------------------------------------------------------

// The node of the TLV that starts tlv (tlvType, lengthField, body). Reads at most
// 4 + lengthField bytes, and never past tlv.
nlohmann::json dissectTlv(WireBytes tlv, bool networkOrder, bool withMetadata, std::int32_t position,
                          std::int32_t offset);

// The authentication TLV's securityParameterIndicator: "0x" and two digits, with the RP, SP
// and DP bits and the reserved rest.
nlohmann::json securityParameterIndicatorToDisplayJson(std::uint8_t indicator, bool withMetadata,
                                                       std::int32_t position, std::int32_t offset);

// --- management TLVs (ManagementTlv.cpp) -------------------------------------------------

// Adds managementID and the data set (or the raw "dataField") to the TLV node. body holds
// the lengthField's bytes (managementId, then the data field); length is at least 2.
void dissectManagementTlv(WireBytes body, nlohmann::json& node, std::uint16_t length, bool networkOrder,
                          bool withMetadata, std::int32_t position, std::int32_t offset);

// PTPText: the length byte n and n characters. The caller has checked that text holds them.
nlohmann::json ptpTextToDisplayJson(WireBytes text, bool withMetadata, std::int32_t position, std::int32_t offset);
// The 2-byte clockType bit field of CLOCK_DESCRIPTION.
nlohmann::json clockTypeToDisplayJson(const std::uint8_t* bytes, bool withMetadata, std::int32_t position,
                                      std::int32_t offset);
// PortAddress: networkProtocol, addressLength k and k address bytes; the caller has
// checked that address holds 4 + k bytes. The address text is read from the k bytes only.
nlohmann::json portAddressToDisplayJson(WireBytes address, bool networkOrder, bool withMetadata,
                                        std::int32_t position, std::int32_t offset);

// The fields of one data set added to node, positions from firstPosition, offsets from
// firstOffset. data must hold the data set's size (20, 18, 32, 4, 26 bytes).
void dissectDefaultDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                           std::int32_t firstPosition, std::int32_t firstOffset);
void dissectCurrentDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                           std::int32_t firstPosition, std::int32_t firstOffset);
void dissectParentDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                          std::int32_t firstPosition, std::int32_t firstOffset);
void dissectTimePropertiesDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                                  std::int32_t firstPosition, std::int32_t firstOffset);
void dissectPortDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                        std::int32_t firstPosition, std::int32_t firstOffset);

// --- the maker's response bodies (MonitoringResponse.cpp) --------------------------------

// A parsed body: the body's bytes and each field's offset in it (-1: not reached). A
// writer is called only for a complete body.
struct MonitoringResponse {
    WireBytes body;
    bool complete = false;
    std::uint16_t addressLength = 0;  // k of parentPortAddress
    std::int32_t portState = -1, parentPortAddress = -1, parentDataSet = -1, currentDataSet = -1,
                 timePropertiesDataSet = -1, lastSyncTimestamp = -1;
};
struct MtieResponse {
    WireBytes body;
    bool complete = false;
};
struct ClockOffsetResponse {
    WireBytes body;
    bool complete = false;
    std::int32_t clockDescription = -1, pad = -1;
};

// body must hold length bytes.
MonitoringResponse parseMonitoringResponse(WireBytes body, std::uint16_t length, bool networkOrder);
MtieResponse parseMtieResponse(WireBytes body, std::uint16_t length);
ClockOffsetResponse parseClockOffsetResponse(WireBytes body, std::uint16_t length);

void dissectMonitoringResponse(const MonitoringResponse& response, nlohmann::json& node, bool networkOrder,
                               bool withMetadata, std::int32_t position, std::int32_t offset);
void dissectMtieResponse(const MtieResponse& response, nlohmann::json& node, bool networkOrder,
                         bool withMetadata, std::int32_t position, std::int32_t offset);
void dissectClockOffsetResponse(const ClockOffsetResponse& response, nlohmann::json& node, bool networkOrder,
                                bool withMetadata, std::int32_t position, std::int32_t offset);

// "PTP Clock (0)", "Operating System Clock (1)", "Reserved (n)", "User-defined (n)".
std::string referenceClockText(std::uint8_t type);

// --- organization extensions (OrganizationTlv.cpp) ---------------------------------------

// Adds organizationID, organizationSubType and the profile's fields (or the raw "data").
// body holds the lengthField's bytes; length is at least 6.
void dissectOrganizationExtensionTlv(WireBytes body, nlohmann::json& node, std::uint16_t length,
                                     bool networkOrder, bool withMetadata, std::int32_t position,
                                     std::int32_t offset);
// White Rabbit: data holds wrMessageId and the message (V bytes, V >= 2).
void dissectWhiteRabbitTlv(WireBytes data, nlohmann::json& node, std::uint16_t dataLength, bool networkOrder,
                           bool withMetadata, std::int32_t position, std::int32_t offset);

// The maker's client/server sync response, parsed: flags, error, reqIngressTimestamp,
// reqCorrectionField, utcOffset and, with bit 0 of the flags, a BMCA comparison data set.
struct ClientServerSyncResponse {
    WireBytes data;
    bool complete = false;
    bool hasComparisonDataSet = false;
};
ClientServerSyncResponse parseClientServerSyncResponse(WireBytes data, bool networkOrder);
void dissectClientServerSyncResponse(const ClientServerSyncResponse& response, nlohmann::json& node,
                                     bool networkOrder, bool withMetadata, std::int32_t position,
                                     std::int32_t offset);

// The 16-byte BMCA comparison data set: a node titled "BMCA Comparison DS" with its seven
// fields, and its one-line text "P1: 128, CC: 6, CA: 0x21, ...".
nlohmann::json bmcaComparisonDataSetToDisplayJson(const std::uint8_t* bytes, bool networkOrder, bool withMetadata,
                                                  std::int32_t position, std::int32_t offset);
std::string bmcaComparisonText(const std::uint8_t* bytes, bool networkOrder);

} // namespace qv2
