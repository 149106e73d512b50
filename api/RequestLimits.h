// The bounds every request of the API's listeners keeps, whatever its pace. Shared by the
// waiting room, which gathers request heads, the workers, which read longer bodies, and the
// upload slots, which judge an upload's rate by the same rule:
// - request line, headers and a small body within requestDeadline (Server.h) of the
//   moment the connection was accepted, or, on a kept-alive connection, of the end of the
//   previous reply (the idle wait and a TLS handshake count the same);
// - the header section within maxHeaderBytes;
// - a body of at most maxGatheredBody comes whole before its request takes a worker; a
//   longer one is read on a worker once its credentials passed, within a further
//   requestDeadline plus its declared length at minBodyRate, and at least minWindowBytes
//   in every bodyWindow while it comes, so that a trickle is cut within one window
//   whatever length it declared.
#pragma once

#include <chrono>
#include <cstddef>

namespace qv2::api {

inline constexpr std::size_t maxHeaderBytes = 64 * 1024;
inline constexpr std::size_t maxGatheredBody = 8 * 1024;
inline constexpr std::size_t minBodyRate = 64 * 1024;  // bytes per second
inline constexpr auto bodyWindow = std::chrono::seconds(2);
inline constexpr std::size_t minWindowBytes = 16 * 1024;

} // namespace qv2::api
