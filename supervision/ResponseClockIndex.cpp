// Constant-time look-ups of clocks and their ports while a response is parsed.
#include "supervision/ResponseClockIndex.h"

#include <string>

#include "model/Device.h"
#include "supervision/JsonRead.h"

namespace qv2::supervision {

// Positions in the clocks vector are stored, not pointers, so the vector may grow during parsing.
// Removing or reordering clocks would leave the stored positions stale.
ResponseClockIndex::ResponseClockIndex(const SupervisionResponse& response)
{
    for (std::size_t i = 0; i < response.clocks.size(); ++i)
        addClock(response.clocks[i], i);
}

std::uint64_t ResponseClockIndex::identityKey(const ClockIdentity& identity)
{
    // Shifting in one byte at a time puts the first on top, so all eight bytes fit the 64-bit key
    // and no two identities share one.
    std::uint64_t key = 0;
    for (const std::uint8_t byte : identity)
        key = key << 8 | byte;
    return key;
}

std::uint64_t ResponseClockIndex::portKey(std::size_t clockIndex, std::uint16_t portNumber)
{
    // The port fills the low 16 bits and the clock's position sits above it: clock 2, port 5 gives
    // 2 * 65536 + 5 = 131077.
    return static_cast<std::uint64_t>(clockIndex) << 16 | portNumber;
}

std::ptrdiff_t ResponseClockIndex::findClock(const ClockIdentity& identity) const
{
    const auto it = clocks_.find(identityKey(identity));
    return it == clocks_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

bool ResponseClockIndex::hasPort(std::size_t clockIndex, std::uint16_t portNumber) const
{
    return ports_.count(portKey(clockIndex, portNumber)) != 0;
}

void ResponseClockIndex::addPort(std::size_t clockIndex, std::uint16_t portNumber)
{
    ports_.insert(portKey(clockIndex, portNumber));
}

void ResponseClockIndex::addClock(const SupervisedClock& clock, std::size_t clockIndex)
{
    // The first clock of an identity is the one found.
    clocks_.emplace(identityKey(clock.clockIdentity()), clockIndex);
    for (const SupervisedPort& port : clock.ports)
        addPort(clockIndex, port.portNumber);
}

bool readPortIdentity(const nlohmann::json& object, const char* identityKey, const char* portNumberKey,
                      ClockIdentity& identity, std::uint16_t& portNumber)
{
    std::string text;
    std::uint64_t number = 0;
    if (!readText(object, identityKey, text))
        return false;
    // The identity is written before the port is checked, so it may have changed even when the
    // result is false.
    identity = model::parseClockIdentity(text);
    if (isClockIdentityEmpty(identity) || !readUnsigned(object, portNumberKey, number))
        return false;
    // 65537 becomes port 1 here; 65536 becomes 0 and is refused.
    portNumber = static_cast<std::uint16_t>(number);
    return portNumber != 0;
}

} // namespace qv2::supervision
