#pragma once

// Sizes of the frame layout shared by the decoder, the TLV walk and the packet accessors.

#include <cstdint>

namespace qv2::packetLayout {

inline constexpr std::uint32_t ptpV1HeaderSize = 40;
inline constexpr std::uint32_t ptpV2HeaderSize = 34;
inline constexpr std::uint32_t tlvHeaderSize = 4;

// PTPv2 body size by messageType; -1 for the reserved types, which have none.
inline constexpr std::int8_t ptpV2BodySize[16] = {
    10,  // 0x0 Sync
    10,  // 0x1 Delay_Req
    20,  // 0x2 Pdelay_Req
    20,  // 0x3 Pdelay_Resp
    -1, -1, -1, -1,
    10,  // 0x8 Follow_Up
    20,  // 0x9 Delay_Resp
    20,  // 0xA Pdelay_Resp_Follow_Up
    30,  // 0xB Announce
    10,  // 0xC Signaling
    14,  // 0xD Management
    -1, -1,
};

} // namespace qv2::packetLayout
