// The PTPv1 (IEEE 1588-2002) message bodies of the dissection tree and the data sets a
// management message returns, one field table each.
#include "capture/PacketJson.h"
#include "capture/dissection/Dissection.h"
#include "capture/dissection/FieldTable.h"
#include "foundation/NetworkOrder.h"

namespace qv2 {

using nlohmann::json;

namespace dissection {
namespace {

// A row gives the key, a display name or null, the position, the byte count, the offset and how to
// show the value. These rows cover bytes 0 to 83 without a gap, reserved fields included, which
// matches the 84 passed by dissectPtpV1EventBody.
constexpr FieldRow v1EventRows[] = {
    {"timestamp", nullptr, 0, 8, 0, As::v1Time},
    {"epochNumber", nullptr, 1, 2, 8, As::u16},
    {"currentUTCOffset", "Current UTC Offset", 2, 2, 10, As::i16},
    {"reserved1", nullptr, 3, 1, 12, As::u8},
    {"grandmasterCommunicationTechnology", nullptr, 4, 1, 13, As::communication},
    {"grandmasterClockUUID", "Grandmaster Clock UUID", 5, 6, 14, As::uuid},
    {"grandmasterPortID", "Grandmaster Port ID", 6, 2, 20, As::u16},
    {"grandmasterSequenceID", "Grandmaster Sequence ID", 7, 2, 22, As::u16},
    {"reserved2", nullptr, 8, 3, 24, As::hexBytes},
    {"grandmasterClockStratum", nullptr, 9, 1, 27, As::u8},
    {"grandmasterClockIdentifier", nullptr, 10, 4, 28, As::identifier},
    {"reserved3", nullptr, 11, 2, 32, As::u16},
    {"grandmasterClockVariance", nullptr, 12, 2, 34, As::i16},
    {"reserved4", nullptr, 13, 1, 36, As::u8},
    {"grandmasterIsPreferred", nullptr, 14, 1, 37, As::boolean},
    {"reserved5", nullptr, 15, 1, 38, As::u8},
    {"grandmasterIsBoundaryClock", nullptr, 16, 1, 39, As::boolean},
    {"reserved6", nullptr, 17, 3, 40, As::hexBytes},
    {"syncInterval", nullptr, 18, 1, 43, As::logInterval},
    {"reserved7", nullptr, 19, 2, 44, As::u16},
    {"localClockVariance", nullptr, 20, 2, 46, As::i16},
    {"reserved8", nullptr, 21, 2, 48, As::u16},
    {"localStepsRemoved", nullptr, 22, 2, 50, As::u16},
    {"reserved9", nullptr, 23, 3, 52, As::hexBytes},
    {"localClockStratum", nullptr, 24, 1, 55, As::u8},
    {"localClockIdentifier", nullptr, 25, 4, 56, As::identifier},
    {"reserved10", nullptr, 26, 1, 60, As::u8},
    {"parentCommunicationTechnology", nullptr, 27, 1, 61, As::communication},
    {"parentUUID", "Parent UUID", 28, 6, 62, As::uuid},
    {"reserved11", nullptr, 29, 2, 68, As::u16},
    {"parentPortID", "Parent Port ID", 30, 2, 70, As::u16},
    {"reserved12", nullptr, 31, 2, 72, As::u16},
    {"estimatedMasterVariance", nullptr, 32, 2, 74, As::i16},
    {"estimatedMasterDrift", nullptr, 33, 4, 76, As::i32},
    {"reserved13", nullptr, 34, 3, 80, As::hexBytes},
    {"utcReasonable", "UTC Reasonable", 35, 1, 83, As::u8},
};

// Offsets count from the start of the body; the last row ends at 4 + 8 = 12, the size passed with
// this table.
constexpr FieldRow v1FollowUpRows[] = {
    {"reserved", nullptr, 0, 2, 0, As::u16},
    {"associatedSequenceID", "Associated Sequence ID", 1, 2, 2, As::u16},
    {"preciseOriginTimestamp", nullptr, 2, 8, 4, As::v1Time},
};

// The rows join up to 20 bytes. The requesting source is spread over four rows, since technology,
// UUID, port and sequence are shown separately.
constexpr FieldRow v1DelayRespRows[] = {
    {"requestReceiptTimestamp", nullptr, 0, 8, 0, As::v1Time},
    {"reserved", nullptr, 1, 1, 8, As::u8},
    {"requestingSourceCommunicationTechnology", nullptr, 2, 1, 9, As::communication},
    {"requestingSourceClockUUID", "Requesting Source Clock UUID", 3, 6, 10, As::uuid},
    {"requestingSourcePortID", "Requesting Source Port ID", 4, 2, 16, As::u16},
    {"requestingSourceSequenceID", "Requesting Source Sequence ID", 5, 2, 18, As::u16},
};

// Positions 0 to 9 belong to this header, which is why the payload tables below start at 10. The
// key at 15 and the length at 18 are read again by dissectPtpV1ManagementBody, so their offsets
// must agree with it.
constexpr FieldRow v1ManagementRows[] = {
    {"reserved1", nullptr, 0, 1, 0, As::u8},
    {"targetCommunicationTechnology", nullptr, 1, 1, 1, As::communication},
    {"targetClockUUID", "Target Clock UUID", 2, 6, 2, As::uuid},
    {"targetPortID", "Target Port ID", 3, 2, 8, As::u16},
    {"startingBoundaryHops", nullptr, 4, 2, 10, As::i16},
    {"boundaryHops", nullptr, 5, 2, 12, As::i16},
    {"reserved2", nullptr, 6, 1, 14, As::u8},
    {"managementMessageKey", nullptr, 7, 1, 15, As::v1ManagementKey},
    {"reserved3", nullptr, 8, 2, 16, As::u16},
    {"parameterLength", nullptr, 9, 2, 18, As::u16},
};

// Payloads: "at" counts from the first parameter byte (body offset 20).
constexpr FieldRow v1ClockIdentityRows[] = {
    {"clockCommunicationTechnology", nullptr, 10, 1, 3, As::communication},
    {"clockUUID", "Clock UUID", 11, 6, 4, As::uuid},
    {"clockPortID", "Clock Port ID", 12, 2, 14, As::u16},
    {"manufacturerID", "Manufacturer ID", 13, 48, 16, As::text},
};

// Most values sit at the end of a 4-byte word, and the bytes before them have no row: the stratum
// is byte 19 of the word 16 to 19, the port ID bytes 14 and 15 of the word 12 to 15. An offset
// moved to the start of the word would show the filler.
constexpr FieldRow v1DefaultDataSetRows[] = {
    {"clockCommunicationTechnology", nullptr, 10, 1, 3, As::communication},
    {"clockUUID", "Clock UUID", 11, 6, 4, As::uuid},
    {"clockPortID", "Clock Port ID", 12, 2, 14, As::u16},
    {"clockStratum", nullptr, 13, 1, 19, As::u8},
    {"clockIdentifier", nullptr, 14, 4, 20, As::quotedIdentifier},
    {"clockVariance", nullptr, 15, 2, 26, As::i16},
    {"clockFollowUpCapable", nullptr, 16, 1, 31, As::boolean},
    {"preferred", nullptr, 17, 1, 35, As::boolean},
    {"initializable", nullptr, 18, 1, 39, As::boolean},
    {"externalTiming", nullptr, 19, 1, 43, As::boolean},
    {"isBoundaryClock", nullptr, 20, 1, 47, As::boolean},
    {"syncInterval", nullptr, 21, 1, 51, As::logInterval},
    {"subdomain", nullptr, 22, 16, 52, As::text},
    {"numberPorts", nullptr, 23, 2, 70, As::u16},
    {"numberForeignRecords", nullptr, 24, 2, 74, As::u16},
};

// The nanoseconds carry the sign apart from the amount, so they need the sign-magnitude form:
// 0x80000005 means -5, while a two's complement reading would give -2147483643. The seconds beside
// them are unsigned.
constexpr FieldRow v1CurrentDataSetRows[] = {
    {"stepsRemoved", nullptr, 10, 2, 2, As::u16},
    {"offsetFromMasterSeconds", "Offset From Master (s)", 11, 4, 4, As::u32},
    {"offsetFromMasterNanoseconds", "Offset From Master (ns)", 12, 4, 8, As::signMagnitude32},
    {"oneWayDelaySeconds", "One Way Delay (s)", 13, 4, 12, As::u32},
    {"oneWayDelayNanoseconds", "One Way Delay (ns)", 14, 4, 16, As::signMagnitude32},
};

// Follows the same right-aligned words up to byte 88. Parent and grandmaster each have technology,
// UUID and port ID rows, at 3, 4 and 14 and again at 51, 52 and 62.
constexpr FieldRow v1ParentDataSetRows[] = {
    {"parentCommunicationTechnology", nullptr, 10, 1, 3, As::communication},
    {"parentUUID", "Parent UUID", 11, 6, 4, As::uuid},
    {"parentPortID", "Parent Port ID", 12, 2, 14, As::u16},
    {"parentLastSyncSequenceNumber", nullptr, 13, 2, 18, As::u16},
    {"parentFollowUpCapable", nullptr, 14, 1, 23, As::boolean},
    {"parentExternalTiming", nullptr, 15, 1, 27, As::boolean},
    {"parentVariance", nullptr, 16, 2, 30, As::i16},
    {"parentStats", nullptr, 17, 1, 35, As::boolean},
    {"observedVariance", nullptr, 18, 2, 38, As::i16},
    {"observedDrift", nullptr, 19, 4, 40, As::i32},
    {"utcReasonable", "UTC Reasonable", 20, 1, 47, As::boolean},
    {"grandmasterCommunicationTechnology", nullptr, 21, 1, 51, As::communication},
    {"grandmasterUUID", "Grandmaster UUID", 22, 6, 52, As::uuid},
    {"grandmasterPortID", "Grandmaster Port ID", 23, 2, 62, As::u16},
    {"grandmasterStratum", nullptr, 24, 1, 67, As::u8},
    {"grandmasterIdentifier", nullptr, 25, 4, 68, As::quotedIdentifier},
    {"grandmasterVariance", nullptr, 26, 2, 74, As::i16},
    {"grandmasterPreferred", nullptr, 27, 1, 79, As::boolean},
    {"grandmasterIsBoundaryClock", nullptr, 28, 1, 83, As::boolean},
    {"grandmasterSequenceNumber", nullptr, 29, 2, 86, As::u16},
};

// The three octet counts at 37 to 39 are shown as plain numbers and do not steer the rows after
// them; the addresses are taken with fixed sizes of 4, 2 and 2 bytes.
constexpr FieldRow v1PortDataSetRows[] = {
    {"returnedPortNumber", nullptr, 10, 2, 2, As::u16},
    {"portState", nullptr, 11, 1, 7, As::v1PortState},
    {"lastSyncEventSequenceNumber", nullptr, 12, 2, 10, As::u16},
    {"lastGeneralEventSequenceNumber", nullptr, 13, 2, 14, As::u16},
    {"portCommunicationTechnology", nullptr, 14, 1, 19, As::communication},
    {"portUUID", "Port UUID", 15, 6, 20, As::uuid},
    {"portID", "Port ID", 16, 2, 30, As::u16},
    {"burstEnabled", nullptr, 17, 1, 35, As::boolean},
    {"subdomainAddressOctets", nullptr, 18, 1, 37, As::u8},
    {"eventPortAddressOctets", nullptr, 19, 1, 38, As::u8},
    {"generalPortAddressOctets", nullptr, 20, 1, 39, As::u8},
    {"subdomainAddress", nullptr, 21, 4, 40, As::hexBytes},
    {"eventPortAddress", nullptr, 22, 2, 46, As::hexBytes},
    {"generalPortAddress", nullptr, 23, 2, 50, As::hexBytes},
};

// Here the first two values fill whole words from byte 0, and only the later, narrower ones are
// right-aligned. The last row ends at byte 24.
constexpr FieldRow v1GlobalTimeDataSetRows[] = {
    {"localTimeSeconds", nullptr, 10, 4, 0, As::u32},
    {"localTimeNanoseconds", nullptr, 11, 4, 4, As::i32},
    {"currentUTCOffset", "Current UTC Offset", 12, 2, 10, As::i16},
    {"leap59", nullptr, 13, 1, 15, As::boolean},
    {"leap61", nullptr, 14, 1, 19, As::boolean},
    {"epochNumber", nullptr, 15, 2, 22, As::u16},
};

// Serves as the length test for the fixed part, as the start of the parameters and as the offset
// added to payload rows, so these three cannot drift apart.
constexpr std::size_t v1ManagementHeaderSize = 20;

using V1PayloadWriter = void (*)(FrameView, json&, bool);

// Management keys whose parameters are a known data set, with its size.
struct V1Payload {
    // Compared with byte 15 of the management body.
    std::uint8_t key;
    // Used twice: as the least number of parameter bytes needed for decoding, and as the exact
    // number handed to write.
    std::uint16_t size;
    V1PayloadWriter write;
};
// Each size equals the end of the last row in the matching table, for example 16 + 48 = 64 for the
// clock identity. A row added behind that end needs a larger size here, as the writer gets no
// bytes beyond it.
constexpr V1Payload v1Payloads[] = {
    {2, 64, dissectPtpV1ClockIdentity},     {8, 76, dissectPtpV1DefaultDataSet},
    {11, 20, dissectPtpV1CurrentDataSet},   {13, 88, dissectPtpV1ParentDataSet},
    {15, 52, dissectPtpV1PortDataSet},      {17, 24, dissectPtpV1GlobalTimeDataSet},
};

// The span lets tables of different lengths share one writer. Rows read from the parameters, but
// the header size is passed along so that offsets count from the start of the body: the UUID at 4
// is reported at 24.
void writeV1Payload(FrameView parameters, json& node, bool withMetadata, std::span<const FieldRow> rows)
{
    dissection::writeFields(node, parameters, withMetadata, rows, v1ManagementHeaderSize);
}

} // namespace
} // namespace dissection

// The two inner fields are placed relative to this node, at offsets 0 and 4, while position and
// offset place the node itself in its parent. The node's own text is the time of day made from
// both.
json ptpV1TimeToDisplayJson(const PtpV1Time& time, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    json node = dissection::compositeNode(withMetadata, nullptr, position, 8, offset,
                                          timeOfDayText(time.seconds, time.nanoseconds));
    node["seconds"] = addDissectionField(withMetadata, nullptr, 0, 4, 0, time.seconds);
    node["nanoseconds"] = addDissectionField(withMetadata, nullptr, 1, 4, 4, time.nanoseconds);
    return node;
}

// The size and the rows passed on must describe the same layout: the table ends at byte 84.
json dissectPtpV1EventBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 84, "Event", withMetadata, position, offset, dissection::v1EventRows);
}

// Its 12 bytes are the body alone, with offset saying where the body starts for the display.
json dissectPtpV1FollowUpBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 12, "Follow Up", withMetadata, position, offset,
                                     dissection::v1FollowUpRows);
}

// The 20 bytes equal the end of the last row, the sequence ID at 18 with 2 bytes.
json dissectPtpV1DelayRespBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 20, "Delay Response", withMetadata, position, offset,
                                     dissection::v1DelayRespRows);
}

// Builds the fixed header first and then adds the parameters to the same node, either as the
// fields of a known data set or as one shortened hex field.
json dissectPtpV1ManagementBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    json node = dissection::structureNode(bytes, dissection::v1ManagementHeaderSize, "Management", withMetadata,
                                          position, offset, dissection::v1ManagementRows);
    // Keeps the reads of bytes 15 to 19 and the subspan below within the body; a shorter one
    // returns whatever node the header step gave.
    if (bytes.size() < dissection::v1ManagementHeaderSize)
        return node;
    const std::uint8_t key = bytes[15];
    const std::uint16_t parameterLength = readU16(&bytes[18]);
    // A message that announces no parameters ends here, so no empty messageParameters field
    // appears, even if more bytes are stored.
    if (parameterLength == 0)
        return node;
    // Only the parameters that are both announced and stored are ever read.
    const FrameView stored = bytes.subspan(dissection::v1ManagementHeaderSize);
    // With 64 bytes announced and 30 stored, 30 remain, too few for key 2, and the loop then finds
    // no match. With 30 announced and 64 stored the result is the same.
    const FrameView parameters = stored.first(std::min<std::size_t>(stored.size(), parameterLength));
    for (const dissection::V1Payload& payload : dissection::v1Payloads) {
        // Key and length must both match. Longer parameters are accepted too, and the bytes beyond
        // the data set's size are not shown.
        if (payload.key == key && parameters.size() >= payload.size) {
            payload.write(parameters.first(payload.size), node, withMetadata);
            return node;
        }
    }
    // Reached for unlisted keys and for data sets that are cut short. The field reports the
    // announced length as its size, but its text holds at most the first 4 stored bytes and then
    // "...", or just the dots when none are stored.
    node["messageParameters"] =
        addDissectionField(withMetadata, nullptr, 10, parameterLength,
                           static_cast<std::int32_t>(dissection::v1ManagementHeaderSize),
                           hexBytesText(parameters.data(), std::min<std::size_t>(parameters.size(), 4)) + "...");
    return node;
}

// Like the writers below, it adds its fields directly to the management node, at positions from 10
// on. It expects the 64 bytes listed for key 2 and leaves that test to the caller.
void dissectPtpV1ClockIdentity(FrameView parameters, json& node, bool withMetadata)
{
    dissection::writeV1Payload(parameters, node, withMetadata, dissection::v1ClockIdentityRows);
}

// Reached through the table for key 8 with exactly 76 bytes; the last row, numberForeignRecords,
// uses the final two.
void dissectPtpV1DefaultDataSet(FrameView parameters, json& node, bool withMetadata)
{
    dissection::writeV1Payload(parameters, node, withMetadata, dissection::v1DefaultDataSetRows);
}

// Key 11 leads here with 20 bytes, which the five rows use except for the first two.
void dissectPtpV1CurrentDataSet(FrameView parameters, json& node, bool withMetadata)
{
    dissection::writeV1Payload(parameters, node, withMetadata, dissection::v1CurrentDataSetRows);
}

// Handles the largest data set in the table, 88 bytes under key 13, so a body needs at least 108
// bytes to get here from the management dissection.
void dissectPtpV1ParentDataSet(FrameView parameters, json& node, bool withMetadata)
{
    dissection::writeV1Payload(parameters, node, withMetadata, dissection::v1ParentDataSetRows);
}

// Gets 52 bytes for key 15. The address rows have fixed places, so the octet counts in the data do
// not change how much is read.
void dissectPtpV1PortDataSet(FrameView parameters, json& node, bool withMetadata)
{
    dissection::writeV1Payload(parameters, node, withMetadata, dissection::v1PortDataSetRows);
}

// Expects 24 bytes, chosen by key 17. Seconds and nanoseconds are written as two plain numbers
// here, not through ptpV1TimeToDisplayJson.
void dissectPtpV1GlobalTimeDataSet(FrameView parameters, json& node, bool withMetadata)
{
    dissection::writeV1Payload(parameters, node, withMetadata, dissection::v1GlobalTimeDataSetRows);
}

} // namespace qv2
