// The clocks of a response being parsed by identity, and the port numbers each holds, for
// the parsers that group an appliance's PTP instances into clocks. Lists walked once per
// instance would make an answer naming many thousands of instances cost quadratic time on
// the supervision thread; these look-ups take constant time and give the same answers as
// SupervisionResponse::findClock and SupervisedClock::findPort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

class ResponseClockIndex {
public:
    // Indexes the clocks and ports the response already holds.
    explicit ResponseClockIndex(const SupervisionResponse& response);

    // Position in the response's clocks of the first clock with this identity (all 8
    // bytes), or -1.
    std::ptrdiff_t findClock(const ClockIdentity& identity) const;
    bool hasPort(std::size_t clockIndex, std::uint16_t portNumber) const;
    // Call after appending a port to the clock at clockIndex, or a clock to the list.
    void addPort(std::size_t clockIndex, std::uint16_t portNumber);
    void addClock(const SupervisedClock& clock, std::size_t clockIndex);

private:
    static std::uint64_t identityKey(const ClockIdentity& identity);
    static std::uint64_t portKey(std::size_t clockIndex, std::uint16_t portNumber);

    std::unordered_map<std::uint64_t, std::size_t> clocks_;
    std::unordered_set<std::uint64_t> ports_;
};

// The clock identity text at identityKey and the port number at portNumberKey of object.
// False when either is missing or the identity is empty, and when the port is 0 once kept
// to 16 bits: port 0 does not exist, also when it is what a wider number leaves.
bool readPortIdentity(const nlohmann::json& object, const char* identityKey, const char* portNumberKey,
                      ClockIdentity& identity, std::uint16_t& portNumber);

} // namespace qv2::supervision
