// The JSON views of a packet for the web UI: the node format of the dissection tree, the
// composite nodes many messages share (timestamp, port identity, time interval) and the
// value texts every layer writer uses. Packet::toJson and Packet::toSummaryJson are built
// on these (PacketJson.cpp).
//
// A node is a JSON object with the layout keys "_title", "_pos", "_len", "_offset" and, for
// a leaf or a composite, "value". With the with-metadata flag cleared the same writers give
// the plain form: a leaf is its bare value, a structure an object of its fields' plain
// values, a composite an object with "value" and its parts' plain values.
//
// Texts built from frame bytes go through sanitizedUtf8 so that dumping never throws.
// Stateless; any thread. Nothing here logs or throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/PtpTypes.h"

namespace qv2 {

// A PTP Timestamp in host order: unsigned 48-bit seconds, unsigned 32-bit nanoseconds.
struct PtpTimestamp {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};
// The 10 big-endian bytes of a Timestamp on the wire.
PtpTimestamp readTimestamp(const std::uint8_t* wire);

// One dissection node. title may be null (the key is the label); position, length and
// offset are written only when not negative; value is taken over and written when not null.
// Without metadata: the value itself, an empty object for a null value.
nlohmann::json addDissectionField(bool withMetadata, const char* title, std::int32_t position,
                                  std::int32_t length, std::int32_t offset, nlohmann::json value = nullptr);

// Composite nodes of 10, 10 and 8 bytes; the caller stores them under its field key.
nlohmann::json timeValueToDisplayJson(const PtpTimestamp& timestamp, bool withMetadata, std::int32_t position,
                                      std::int32_t offset);
nlohmann::json portIdentityToDisplayJson(const PortIdentity& identity, bool withMetadata, std::int32_t position,
                                         std::int32_t offset);
nlohmann::json timeIntervalToDisplayJson(TimeInterval interval, bool withMetadata, std::int32_t position,
                                         std::int32_t offset);

// A TimeInterval (2^-16 ns) split into whole nanoseconds, truncated toward zero, and the
// femtoseconds of the remainder (0..999985, its sign is that of the interval).
struct TimeIntervalParts {
    std::int64_t nanoseconds;
    std::int64_t femtoseconds;
};
TimeIntervalParts timeIntervalParts(TimeInterval interval);
// "2.500000 ns", "-1.500000 ns"; "Out of range" for 0x7FFFFFFFFFFFFFFF.
std::string timeIntervalText(TimeInterval interval);

// "0x" and value in lower-case hex, zero-filled to digits (more when it needs them).
std::string hexText(std::uint64_t value, int digits);
// name, " (0x", code in hex zero-filled to digits, ")": "within 100 ns (0x21)".
std::string namedCodeText(std::string_view name, std::uint64_t code, int digits);
// "0x" and two lower-case hex digits per byte; "0x" alone for none.
std::string hexBytesText(const std::uint8_t* bytes, std::size_t count);
// Six bytes as "00:1b:19:00:00:00".
std::string macAddressText(const std::uint8_t* bytes);
// UTC "%FT%T", ".", nanoseconds as a signed number zero-filled to 9 characters. Seconds
// beyond the calendar are written as a number.
std::string timeOfDayText(std::int64_t seconds, std::int64_t nanoseconds);

// text with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
std::string sanitizedUtf8(std::string_view text);
// A fixed-size character field of the wire (PTPv1 subdomain): the bytes up to the first
// NUL or the field's end, made valid UTF-8.
std::string fixedFieldText(const std::uint8_t* field, std::size_t size);

} // namespace qv2
