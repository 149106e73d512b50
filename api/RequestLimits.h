// The bounds every client of the API's listeners meets, whatever its pace, in one place.
//
// Requests:
// - request line, headers and a small body within requestDeadline() of the moment the
//   connection was accepted, or, on a kept-alive connection, of the end of the previous
//   reply (the idle wait and a TLS handshake count the same);
// - the header section within maxHeaderBytes, each of its lines within maxHeaderLine (the
//   HTTP library's own bound on a line: the head reader frames a head as the library does);
// - a body of at most maxGatheredBody comes whole before its request takes a worker; a
//   longer one is read once its credentials passed (bodyAllowance: within a further
//   requestDeadline plus its declared length at minBodyRate, and at least minWindowBytes
//   in every bodyWindow while it comes, so that a trickle is cut within one window
//   whatever length it declared), gathered in the waiting room up to maxRoomBody, an
//   upload's on its worker; no body is longer than maxRequestBody.
// Replies: what the socket does not take at once waits in the waiting room, and the client
// must take it at the same least rate, minWindowBytes in every bodyWindow (or all that is
// left), judged by what it acknowledged, what it took past that counting for later windows
// up to replyCredit. A socket holds at most socketSendBuffer (twice
// that with the kernel's overhead) of which socketUnsent not yet sent, and what it holds
// counts with the waiting replies; a connection closed for its slowness, or made to give
// way, is reset, and a reply's connection that is to close waits until its client has
// taken all.
// The texts of the model's replies in progress, shared by the requests that ask the same
// at once and held until the last client has taken them, hold together at most a
// replyMemoryShare-th of the memory setting; past it a request that needs a text of its
// own gets 503 with Retry-After. A text that does not fit still goes out while the others
// hold at most an oversizeRoomShare-th of the bound: a model whose text outgrows the
// bound can still be read, one such reply at a time. replyMakersAtOnce texts are made at
// once; a request whose text has not begun within replyMakingWait gets 503 as well.
// Connections and what they hold: ConnectionLedger.h gives who gives way at which bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv2::api {

// The time a client has for a whole request line and header section (and a small body):
// 5 s unless a test sets another.
std::chrono::milliseconds requestDeadline();
void setRequestDeadline(std::chrono::milliseconds deadline);
// The time a body of this declared length has, from the moment its request passed its
// checks: requestDeadline() plus its length at minBodyRate.
std::chrono::milliseconds bodyAllowance(std::uint64_t declaredLength);

inline constexpr std::size_t maxHeaderBytes = 64 * 1024;
inline constexpr std::size_t maxHeaderLine = 8192;  // its line end included
inline constexpr std::size_t maxGatheredBody = 8 * 1024;
// The largest body read. A body is read only once its credentials have passed
// (RequestGate.cpp); uploads stream to disk, other bodies are kept whole in memory. Each
// route has a smaller bound of its own (RequestBody.h); longer bodies answer 413 unread,
// chunked ones 411, and a request without Content-Length has an empty body.
inline constexpr std::size_t maxRequestBody = 64 * 1024 * 1024;
// A longer body of a route whose bound is at most this (not an upload) is gathered in the
// waiting room once its credentials have passed, with the same deadline and rate, and its
// request takes a worker again once it is whole.
inline constexpr std::size_t maxRoomBody = 4 * 1024 * 1024;
inline constexpr std::size_t minBodyRate = 64 * 1024;  // bytes per second
inline constexpr auto bodyWindow = std::chrono::seconds(2);
inline constexpr std::size_t minWindowBytes = 16 * 1024;
// What a reply's client took past a window's least counts for its next windows up to this:
// its kernel acknowledges in bursts as its window opens (on loopback, in 64 KiB segments).
inline constexpr std::size_t replyCredit = 4 * minWindowBytes;
inline constexpr std::size_t socketSendBuffer = 128 * 1024;
inline constexpr std::size_t socketUnsent = 16 * 1024;
// One wait of a worker for a body's next bytes, once the request's own deadline is further.
inline constexpr auto ioTimeout = std::chrono::seconds(5);

// A connection that is to close once its reply is out waits for its client to take what its
// socket holds at the least rate, a window at least, and no longer: then it is reset.
std::chrono::milliseconds closingAllowance(std::size_t held);

// A refused request's connection reads and drops what its client still sends, for at most
// this long and this much, so that its reply is not destroyed by a reset on the close.
inline constexpr auto lingerTime = std::chrono::milliseconds(250);
inline constexpr std::size_t maxLinger = 1024 * 1024;

// Input: a head is read into a buffer of firstInput bytes, grown once to the most one
// request gathers (head and small body) when it needs more, and given back past
// firstInput once its request has been served.
inline constexpr std::size_t firstInput = 4096;
// Output: written pieces up to this size are gathered into one send with the reply's head.
inline constexpr std::size_t writeGathering = 64 * 1024;

// Connections: one bound for all listeners together, from the file limit (connectionBound,
// ConnectionLedger.h): what is left after a reserve of a quarter, at least reservedFiles,
// at most maxConnections, and never fewer than minConnections (below a file limit of
// reservedFiles + minConnections, the reserve gives them up).
inline constexpr std::size_t maxConnections = 4096;
inline constexpr std::size_t minConnections = 16;
inline constexpr std::uint64_t reservedFiles = 256;
inline constexpr std::size_t maxConnectionsPerAddress = 256;
// What connections have gathered (in the waiting room, and on a worker until it lets go),
// heads and bodies apart: heads, small bodies with them, come without credentials and never
// take the bodies' room. Per address, a body of the largest at once, so that a few addresses
// never hold all of it. No read takes more than is left.
inline constexpr std::size_t maxGatheredBytes = 16 * 1024 * 1024;
inline constexpr std::size_t maxGatheredHeads = 4 * 1024 * 1024;
inline constexpr std::size_t maxGatheredBodies = maxGatheredBytes - maxGatheredHeads;
inline constexpr std::size_t maxGatheredBodiesPerAddress = maxHeaderBytes + maxRoomBody;
// A body gathered in the room reserves its whole length before its first read; what is
// reserved counts within the bodies' bound, with what those that wait hold of their heads.
// One that does not fit waits unread (its client waits on its full socket), its own time
// and rate counting from its admission; past admissionWait it is answered 503 with
// Retry-After, and the connection closes.
inline constexpr std::size_t maxReservedBodies = maxGatheredBodies;
inline constexpr auto admissionWait = std::chrono::seconds(60);
// A connection that has sent nothing yet is not taken for silent before this, a round
// trip's grace, while older silent ones remain.
inline constexpr auto silentGrace = std::chrono::milliseconds(200);
// What replies waiting for their clients hold, together and per address (a reply shared by
// several counts once). An address's one reply is never made to give way for these, nor a
// reply that has left within the last replyStall.
inline constexpr std::size_t maxWaitingReplyBytes = 64 * 1024 * 1024;
inline constexpr std::size_t maxWaitingReplyBytesPerAddress = 16 * 1024 * 1024;
inline constexpr auto replyStall = std::chrono::seconds(1);
// New connections handed over and not yet taken in; past this, or past a quarter of the
// connection bound, the listeners wait, and the kernel's backlog holds the rest without a
// descriptor. So arrivals never outnumber what may wait, and one waiting with its request
// complete is not made to give way for them.
inline constexpr std::size_t maxQueuedArrivals = 32;

// Workers per listener: a complete request waits in the waiting room until one is free.
// One address holds at most workersPerAddress of them: however many long requests it has
// queued, a request from elsewhere finds a worker free.
inline constexpr std::size_t workerThreads = 32;
inline constexpr std::size_t workersPerAddress = workerThreads * 3 / 4;
// TLS handshakes: an address that has left one handshake unfinished since it last
// finished one opens its next ones in a lane behind new addresses', one that has left
// suspectAfter in a further lane, each lane with one turn in suspectTurns (Handshakes.h).
// addressMemory addresses are remembered for this, and for the connections they leave
// silent (ConnectionLedger.h), those seen least recently forgotten first.
inline constexpr int suspectAfter = 2;
inline constexpr int suspectTurns = 4;
inline constexpr std::size_t addressMemory = 65536;

// File-server downloads that run at once, per address and in all (DownloadSlots.h); uploads
// likewise (UploadSlots.h).
inline constexpr int maxDownloadsAtOnce = 8;
inline constexpr int maxDownloadsPerAddress = 2;
inline constexpr int maxUploadsAtOnce = 4;
inline constexpr int maxUploadsPerAddress = 2;
inline constexpr std::uint64_t replyMemoryShare = 8;
inline constexpr std::uint64_t oversizeRoomShare = 8;
inline constexpr auto replyRetryAfter = std::chrono::seconds(1);
inline constexpr std::ptrdiff_t replyMakersAtOnce = 4;
inline constexpr auto replyMakingWait = std::chrono::seconds(5);

} // namespace qv2::api
