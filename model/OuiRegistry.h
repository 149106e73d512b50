// Vendor names from the IEEE OUI (MA-L) registry, for naming devices by the first three
// bytes of their clock identity. The table is generated at build time from Debian's
// ieee-data (tools/oui_table.cpp) and lives in read-only data; any thread may call these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/PtpTypes.h"

namespace qv2 {

// The whole registry, one line per OUI in ascending order: six upper-case hex digits, a
// tab and the organisation's name, each line ending in a line feed.
extern const std::string_view ouiRegistryText;

// Where each line of ouiRegistryText starts, sorted by OUI; generated with the text.
struct OuiIndexEntry {
    std::uint32_t oui;
    std::uint32_t offset;
};
extern const std::span<const OuiIndexEntry> ouiRegistryIndex;

// The registry line of an OUI (bits 23-0: first byte most significant), without its line
// feed; empty when the OUI is not registered. Binary search over an index of line starts,
// so digits inside another company's name never match.
std::string_view findOuiLine(std::uint32_t oui);

// The vendor name of one registry line (without its line feed): past the six digits and
// any blanks and tabs, cut before the first marker of ",", "GMBH", "INC", "LTD", "S.A.",
// "A/S", "CORP", "MBH", " AG" that occurs in it (by list order, case ignored; a marker at
// the very start cuts nothing), then before the first "#", then without trailing blanks
// and tabs. "Intel Corporate" gives "Intel".
std::string ouiNameFromLine(std::string_view line);

// Vendor name for the OUI in bytes 0-2 of a clock identity; empty when the OUI is not
// registered.
std::string lookupOuiVendor(const ClockIdentity& clockIdentity);

} // namespace qv2
