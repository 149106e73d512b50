// The management requests this service sent from one capture: the source port identity its
// GETs carry and the sequence ids of its recent cycles, so that an answer is told apart from
// one to another tool, or to another monitor of the same make (whose identity follows the
// same pattern). The management thread writes, the capture thread reads; no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace qv2::capture {

class OwnRequests {
public:
    // Answers this many cycles late still count: a slow node answers one late, never more.
    static constexpr std::uint16_t window = 8;

    // The identity every request of this capture carries (clock identity, port number).
    void identify(const std::array<std::uint8_t, 8>& clock, std::uint16_t port);
    // A cycle with this sequence id goes out now; called before its first request leaves.
    void sent(std::uint16_t sequence);
    // A targetPortIdentity (10 wire bytes) and sequence id of an answer name one of the
    // recent cycles this capture sent.
    bool answers(const std::uint8_t* target, std::uint16_t sequence) const;

    // Where a sender's sequence ids start: drawn at random, so that two services with one
    // identity (one host, one interface) hardly ever ask under the same ids at one time.
    static std::uint16_t firstSequence();

private:
    // Clock identity in the low 64 bits; the port number in the high bits of port_ with
    // bit 16 set once identified.
    std::atomic<std::uint64_t> clock_{0};
    std::atomic<std::uint32_t> port_{0};
    // The newest sequence id sent, bit 16 set once any was.
    std::atomic<std::uint32_t> newest_{0};
};

} // namespace qv2::capture
