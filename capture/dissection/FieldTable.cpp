/*
 * Turns tables of field rows into the JSON nodes of the dissection tree. A structure node is
 * created first, and its fields are added only when the view covers the whole layout. Each row is
 * then bounds-checked and written either as a leaf, whose value is decoded according to the row's
 * kind, or by a separate writer for times and port identities, which form nodes of their own.
 */
#include "capture/dissection/FieldTable.h"

#include <cstring>
#include <string>

#include "capture/ManagementNames.h"
#include "capture/PacketJson.h"
#include "capture/PtpVocabulary.h"
#include "foundation/NetworkOrder.h"

namespace qv2::dissection {

namespace {

std::string fieldCharacters(const std::uint8_t* bytes, std::size_t size)
{
    return fixedFieldText(bytes, size);
}

// Value of a leaf; null for the kinds that are nodes of their own.
nlohmann::json fieldLeafValue(const std::uint8_t* b, const FieldRow& row)
{
    // Nothing here checks bounds: the caller must have made sure that the row's bytes are in the
    // view.
    switch (row.as) {
    case As::u8: return b[0];
    case As::u16: return readU16(b);
    case As::u32: return readU32(b);
    case As::i16: return static_cast<std::int16_t>(readU16(b));
    case As::i32: return static_cast<std::int32_t>(readU32(b));
    // The top bit is only a sign, not two's complement: 0x80000005 gives -5, and 0x80000000 gives
    // 0.
    case As::signMagnitude32: {
        const std::uint32_t v = readU32(b);
        const auto magnitude = static_cast<std::int64_t>(v & 0x7FFFFFFF);
        return (v & 0x80000000u) ? -magnitude : magnitude;
    }
    case As::boolean: return b[0] != 0;
    case As::hexBytes: return hexBytesText(b, row.length);
    case As::communication: return b[0] == 1 ? "Ether" : "Invalid";
    // The byte before the UUID holds the communication technology that decides its text form, so b
    // must not be the first byte of the view.
    case As::uuid: return uuidText(b[-1], b);
    case As::identifier:
    case As::text: return fieldCharacters(b, row.length);
    case As::quotedIdentifier: return hexBytesText(b, row.length) + " (" + fieldCharacters(b, row.length) + ")";
    // The byte is signed: 0xFF is passed on as -1.
    case As::logInterval: return logIntervalName(static_cast<std::int8_t>(b[0]));
    case As::v1ManagementKey: return std::to_string(b[0]) + " (" + v1ManagementName(b[0]) + ")";
    // PTPv1 states count from 0 (initializing), ours from 1.
    case As::v1PortState: return std::to_string(b[0]) + " (" + portStateText(b[0] + 1) + ")";
    case As::clockIdentity: {
        ClockIdentity identity;
        std::memcpy(identity.data(), b, 8);
        return clockIdentityToString(identity);
    }
    case As::clockAccuracy: return namedCodeText(clockAccuracyName(b[0]), b[0], 2);
    case As::timeSource: return namedCodeText(timeSourceName(b[0]), b[0], 2);
    case As::managementAction: {
        static constexpr const char* actions[] = {"Get", "Set", "Response", "Command", "Acknowledge", "Invalid"};
        // Only the low four bits count, so 0xF2 gives "Response (2)"; 6 to 15 give "Unknown" with
        // their number.
        const unsigned action = b[0] & 0x0F;
        return std::string(action < std::size(actions) ? actions[action] : "Unknown") + " (" +
               std::to_string(action) + ")";
    }
    case As::highNibble: return static_cast<std::uint8_t>(b[0] >> 4);
    case As::v1Time:
    case As::timestamp:
    case As::portIdentity: break;
    }
    return nullptr;
}

} // namespace

// Reads 10 bytes without a check. The clock identity keeps its wire order; the port number is
// converted to host order.
PortIdentity readPortIdentity(const std::uint8_t* wire)
{
    PortIdentity identity;
    std::memcpy(identity.clockIdentity.data(), wire, 8);
    identity.portNumber = readU16(wire + 8);
    return identity;
}

void writeFields(nlohmann::json& node, FrameView bytes, bool withMetadata, std::span<const FieldRow> rows,
                 std::int32_t offsetBase)
{
    for (const FieldRow& row : rows) {
        // The check trusts row.length, while the fixed-size kinds read their own width whatever it
        // says, so a row must declare at least that many bytes: 4 for u32, 8 for v1Time. A row
        // that does not fit is skipped alone and the later ones are still tried: at 30 with length
        // 8 needs a view of 38 bytes.
        if (static_cast<std::size_t>(row.at) + row.length > bytes.size() || (row.as == As::uuid && row.at == 0))
            continue;  // never read outside the view (a UUID reads the byte before it)
        const std::uint8_t* b = bytes.data() + row.at;
        // Row places count from the start of the view; offsetBase shifts only the reported offset,
        // not where the bytes are read.
        const std::int32_t offset = offsetBase + row.at;
        switch (row.as) {
        case As::v1Time:
            node[row.key] = ptpV1TimeToDisplayJson({readU32(b), static_cast<std::int32_t>(readU32(b + 4))},
                                                   withMetadata, row.position, offset);
            break;
        case As::timestamp:
            node[row.key] = timeValueToDisplayJson(readTimestamp(b), withMetadata, row.position, offset);
            break;
        case As::portIdentity:
            node[row.key] = portIdentityToDisplayJson(readPortIdentity(b), withMetadata, row.position, offset);
            break;
        default:
            node[row.key] =
                addDissectionField(withMetadata, row.title, row.position, row.length, offset, fieldLeafValue(b, row));
        }
    }
}

nlohmann::json structureNode(FrameView bytes, std::size_t size, const char* title, bool withMetadata,
                             std::int32_t position, std::int32_t offset, std::span<const FieldRow> rows)
{
    nlohmann::json node = addDissectionField(withMetadata, title, position, static_cast<std::int32_t>(size), offset);
    // Cutting the view to size keeps rows from reading into whatever follows this layout in the
    // frame. A shorter view leaves the node without fields.
    if (bytes.size() >= size)
        writeFields(node, bytes.first(size), withMetadata, rows);
    return node;
}

nlohmann::json compositeNode(bool withMetadata, const char* title, std::int32_t position, std::int32_t length,
                             std::int32_t offset, nlohmann::json value)
{
    nlohmann::json node = addDissectionField(withMetadata, title, position, length, offset, std::move(value));
    // In plain form the value is wrapped in an object under "value". The inner braces form a
    // key-value pair, so the result is an object, not an array.
    if (!withMetadata)
        node = {{"value", std::move(node)}};
    return node;
}

} // namespace qv2::dissection
