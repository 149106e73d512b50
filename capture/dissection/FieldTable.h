// A structure's fields as a table: key, title, position, length, offset and how the bytes
// read. The body writers list their layouts as such tables and writeFields turns a table
// into field nodes; rows whose bytes the view does not hold are never read (the writers
// check the whole layout first, so none is left out in practice).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "capture/dissection/Dissection.h"
#include "model/PtpTypes.h"

namespace qv2::dissection {

// How a field's bytes read (big-endian on the wire).
enum class As : std::uint8_t {
    u8, u16, u32,
    i16, i32,            // two's complement
    signMagnitude32,     // bit 31 the sign, bits 30..0 the magnitude (IEEE 1588-2002)
    boolean,             // the byte is not 0
    hexBytes,            // hexBytesText of the field
    communication,       // PTPv1 communication technology: "Ether" or "Invalid"
    uuid,                // uuidText; the communication technology is the byte before
    identifier,          // characters up to the first NUL
    quotedIdentifier,    // hexBytesText, " (", the characters, ")"
    text,                // characters up to the first NUL, as valid UTF-8
    logInterval,         // logIntervalName of the signed byte
    v1Time,              // PTPv1 time node
    v1ManagementKey,     // "8 (Default Data Set)"
    v1PortState,         // "8 (timeReceiver)"
    timestamp,           // PTPv2 timestamp node
    portIdentity,        // port identity node
    clockIdentity,       // clockIdentityToString
    clockAccuracy,       // named code, 2 digits
    timeSource,          // named code, 2 digits
    managementAction,    // "Response (2)" of the low nibble
    highNibble,          // the upper four bits
};

struct FieldRow {
    const char* key;
    const char* title;  // null: none
    std::int8_t position;
    std::uint8_t length;
    std::uint8_t at;    // place of the field in the bytes read
    As as;
};

// Adds the fields of rows to node, reading each at its "at" in bytes; "_offset" is
// offsetBase + at.
void writeFields(nlohmann::json& node, FrameView bytes, bool withMetadata, std::span<const FieldRow> rows,
                 std::int32_t offsetBase = 0);

// A structure node whose layout of size bytes was read from bytes when they hold it.
nlohmann::json structureNode(FrameView bytes, std::size_t size, const char* title, bool withMetadata,
                             std::int32_t position, std::int32_t offset, std::span<const FieldRow> rows);

// A port identity from its 10 wire bytes.
PortIdentity readPortIdentity(const std::uint8_t* wire);

// A composite node: the layout keys and value, or in plain form {"value": value}; the
// caller adds the parts.
nlohmann::json compositeNode(bool withMetadata, const char* title, std::int32_t position, std::int32_t length,
                             std::int32_t offset, nlohmann::json value);

} // namespace qv2::dissection
