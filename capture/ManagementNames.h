// Names of PTP management ids: PTPv2 managementId (IEEE 1588-2008 table 40) and the PTPv1
// managementMessageKey (IEEE 1588-2002 table 39), for log lines and the packet view.
// Constant tables; any thread.
#pragma once

#include <cstdint>

namespace qv2 {

// "Default Data Set" for 0x2000; unnamed ids read as the reserved range they lie in
// ("Reserved (Implementation-specific)" for 0xC005), "Reserved" outside every range.
const char* managementIdName(std::uint16_t managementId);

// "Get Default Data Set" for 7; 128 to 255 "Implementation-specific", else "Reserved".
const char* v1ManagementName(std::int32_t key);

} // namespace qv2
