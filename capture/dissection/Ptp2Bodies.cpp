// The PTPv2 message bodies of the dissection tree, one field table each.
#include "capture/dissection/Dissection.h"
#include "capture/dissection/FieldTable.h"

namespace qv2 {

using nlohmann::json;

namespace dissection {
namespace {

// Each function turns one PTPv2 message body into a JSON node by handing structureNode the byte
// view, a fixed body size, a title and a field table; the functions decode nothing themselves. A
// row gives the key, a title or null, the position among its siblings, the length and offset in
// bytes within the body, and the way to read the value. Table and size must agree: the furthest
// offset plus length in a table equals the size its function passes, so a new row may change both.
// The tables are constants and no state is kept between calls.
constexpr FieldRow v2SyncRows[] = {{"originTimestamp", nullptr, 0, 10, 0, As::timestamp}};
constexpr FieldRow v2FollowUpRows[] = {{"preciseOriginTimestamp", nullptr, 0, 10, 0, As::timestamp}};
// Covers only the fixed 10 bytes of a Signalling body; in PTPv2 the TLVs come after them and need
// their own dissection.
constexpr FieldRow v2SignallingRows[] = {{"targetPortIdentity", nullptr, 0, 10, 0, As::portIdentity}};

// The second row starts at 10 because a PTP timestamp takes 6 bytes of seconds and 4 of
// nanoseconds. A port identity is 8 + 2 bytes, which ends the body at 20.
constexpr FieldRow v2DelayRespRows[] = {
    {"receiveTimestamp", nullptr, 0, 10, 0, As::timestamp},
    {"requestingSourcePortIdentity", nullptr, 1, 10, 10, As::portIdentity},
};

// The 10 reserved bytes bring the request to the same 20 bytes as a peer delay response.
constexpr FieldRow v2PdelayReqRows[] = {
    {"originTimestamp", nullptr, 0, 10, 0, As::timestamp},
    {"reserved", nullptr, 1, 10, 10, As::hexBytes},
};

constexpr FieldRow v2PdelayRespRows[] = {
    {"requestReceiptTimestamp", nullptr, 0, 10, 0, As::timestamp},
    {"requestingSourcePortIdentity", nullptr, 1, 10, 10, As::portIdentity},
};

constexpr FieldRow v2PdelayRespFollowUpRows[] = {
    {"responseOriginTimestamp", nullptr, 0, 10, 0, As::timestamp},
    {"requestingSourcePortIdentity", nullptr, 1, 10, 10, As::portIdentity},
};

// currentUtcOffset is Integer16 (IEEE 1588 clause 7.6.3.3): a negative offset stays negative.
constexpr FieldRow v2AnnounceRows[] = {
    {"originTimestamp", nullptr, 0, 10, 0, As::timestamp},
    {"utcOffset", "UTC Offset", 1, 2, 10, As::i16},
    {"reserved1", nullptr, 2, 1, 12, As::u8},
    {"priority1", nullptr, 3, 1, 13, As::u8},
    {"clockClass", nullptr, 4, 1, 14, As::u8},
    {"clockAccuracy", nullptr, 5, 1, 15, As::clockAccuracy},
    {"clockVariance", nullptr, 6, 2, 16, As::u16},
    {"priority2", nullptr, 7, 1, 18, As::u8},
    {"grandmasterClockID", "Grandmaster Clock ID", 8, 8, 19, As::clockIdentity},
    {"stepsRemoved", nullptr, 9, 2, 27, As::u16},
    {"timeSource", nullptr, 10, 1, 29, As::timeSource},
};

// The rows for action and reserved1 both point at byte 12, since the two values share it. The
// lengths therefore add up to 15 while the body has 14 bytes: the last row ends at 13 + 1.
constexpr FieldRow v2ManagementRows[] = {
    {"targetPortIdentity", nullptr, 0, 10, 0, As::portIdentity},
    {"startingBoundaryHops", nullptr, 1, 1, 10, As::u8},
    {"boundaryHops", nullptr, 2, 1, 11, As::u8},
    {"action", nullptr, 3, 1, 12, As::managementAction},
    {"reserved1", nullptr, 4, 1, 12, As::highNibble},
    {"reserved2", nullptr, 5, 1, 13, As::u8},
};

} // namespace
} // namespace dissection

// position and offset go through unchanged to place the node; the offsets in the rows count from 0
// at the start of the body.
json dissectSyncBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 10, "Sync", withMetadata, position, offset, dissection::v2SyncRows);
}

// A Delay Request body has the same layout as Sync, a lone originTimestamp, so it shares that
// table and differs only in title. A change to v2SyncRows shows in both messages.
json dissectDelayReqBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 10, "Delay Request", withMetadata, position, offset,
                                     dissection::v2SyncRows);
}

json dissectFollowUpBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 10, "Follow Up", withMetadata, position, offset,
                                     dissection::v2FollowUpRows);
}

json dissectSignallingBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 10, "Signalling", withMetadata, position, offset,
                                     dissection::v2SignallingRows);
}

json dissectDelayRespBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 20, "Delay Response", withMetadata, position, offset,
                                     dissection::v2DelayRespRows);
}

json dissectPdelayReqBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 20, "Peer Delay Request", withMetadata, position, offset,
                                     dissection::v2PdelayReqRows);
}

json dissectPdelayRespBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 20, "Peer Delay Response", withMetadata, position, offset,
                                     dissection::v2PdelayRespRows);
}

json dissectPdelayRespFollowUpBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    return dissection::structureNode(bytes, 20, "Peer Delay Response Follow Up", withMetadata, position, offset,
                         dissection::v2PdelayRespFollowUpRows);
}

json dissectAnnounceBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    // 30 is where the last row ends: timeSource is one byte at offset 29.
    return dissection::structureNode(bytes, 30, "Announce", withMetadata, position, offset, dissection::v2AnnounceRows);
}

json dissectManagementBody(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    // 14 bytes is the fixed part up to reserved2; a management TLV comes after it and is not read
    // here.
    return dissection::structureNode(bytes, 14, "Management", withMetadata, position, offset,
                                     dissection::v2ManagementRows);
}

} // namespace qv2
