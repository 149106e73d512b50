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
// - the texts of the model's replies in progress, shared by the requests that ask the same
//   at once and held until the last client has taken them, hold together at most a
//   replyMemoryShare-th of the memory setting; past it a request that needs a text of its
//   own gets 503 with Retry-After. A text that does not fit still goes out while the others
//   hold at most an oversizeRoomShare-th of the bound: a model whose text outgrows the
//   bound can still be read, one such reply at a time. replyMakersAtOnce texts are made at
//   once; a request whose text has not begun within replyMakingWait gets 503 as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv2::api {

inline constexpr std::size_t maxHeaderBytes = 64 * 1024;
inline constexpr std::size_t maxGatheredBody = 8 * 1024;
inline constexpr std::size_t minBodyRate = 64 * 1024;  // bytes per second
inline constexpr auto bodyWindow = std::chrono::seconds(2);
inline constexpr std::size_t minWindowBytes = 16 * 1024;
inline constexpr std::uint64_t replyMemoryShare = 8;
inline constexpr std::uint64_t oversizeRoomShare = 8;
inline constexpr auto replyRetryAfter = std::chrono::seconds(1);
inline constexpr std::ptrdiff_t replyMakersAtOnce = 4;
inline constexpr auto replyMakingWait = std::chrono::seconds(5);

} // namespace qv2::api
