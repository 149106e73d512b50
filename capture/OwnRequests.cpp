#include "capture/OwnRequests.h"

#include <exception>
#include <random>

#include "capture/Capture.h"
#include "capture/Packet.h"

#include "foundation/NetworkOrder.h"

namespace qv2::capture {

namespace {

constexpr std::uint32_t known = 0x10000;

std::uint64_t clockValue(const std::uint8_t* bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | bytes[i];
    return value;
}

} // namespace

void OwnRequests::identify(const std::array<std::uint8_t, 8>& clock, std::uint16_t port)
{
    clock_.store(clockValue(clock.data()), std::memory_order_relaxed);
    port_.store(known | port, std::memory_order_release);
}

void OwnRequests::sent(std::uint16_t sequence)
{
    newest_.store(known | sequence, std::memory_order_release);
}

bool OwnRequests::answers(const std::uint8_t* target, std::uint16_t sequence) const
{
    const std::uint32_t newest = newest_.load(std::memory_order_acquire);
    const std::uint32_t port = port_.load(std::memory_order_acquire);
    if (!target || !(newest & known) || !(port & known))
        return false;
    if (readU16(target + 8) != (port & 0xFFFF) || clockValue(target) != clock_.load(std::memory_order_relaxed))
        return false;
    // Sequence ids wrap: the distance back from the newest, modulo 2^16.
    const auto behind = static_cast<std::uint16_t>((newest & 0xFFFF) - sequence);
    return behind < window;
}

std::uint16_t OwnRequests::firstSequence()
{
    try {
        std::random_device device;
        return static_cast<std::uint16_t>(device());
    } catch (const std::exception&) {
        return 0;  // no entropy source: the ids still tell our cycles from others' identities
    }
}

bool Capture::answersOwnRequest(const Packet& packet) const
{
    // Addressed to our pattern of identities (a PTPv2 answer whose target is stored).
    if (!packet.answersOwnProbe())
        return false;
    // A remote probe asks under sequence ids we do not see: the pattern is all there is.
    if (type == CaptureType::remote)
        return true;
    return ownRequests.answers(packet.data() + packet.bodyOffset, packet.sequenceId());
}

} // namespace qv2::capture
