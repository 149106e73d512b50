// Reading and writing the network (big-endian) byte order of frames and wire messages.
#pragma once

#include <cstdint>

namespace qv2 {

inline std::uint16_t readU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::uint32_t readU24(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

inline std::uint32_t readU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | readU24(p + 1);
}

// PTP's UInteger48 (seconds of a timestamp).
inline std::int64_t readU48(const std::uint8_t* p)
{
    return static_cast<std::int64_t>(readU16(p)) << 32 | readU32(p + 2);
}

inline std::uint64_t readU64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(readU32(p)) << 32 | readU32(p + 4);
}

inline std::int64_t readI64(const std::uint8_t* p)
{
    return static_cast<std::int64_t>(readU64(p));
}

inline void writeU16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

} // namespace qv2
